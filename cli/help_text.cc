/*
 * Composes the help footers from fixed text. exit_codes builds the shared list of exit codes and
 * kCommands holds one row per command. The two exported functions join a command's text, its exit
 * codes, one of two environment blocks and the clock block. A row's reads_settings flag decides
 * both whether exit code 3 appears and which environment block is shown. Nothing is cached: each
 * call rebuilds its string.
 */
#include "help_text.h"

namespace tavren_cli {

namespace {

// `ran` and `failed` finish the lines of exit codes 0 and 1; `counts` adds
// code 3, for the commands that run phase 4.
std::string exit_codes(const std::string& ran, const std::string& failed, bool counts) {
  // The adjacent literals are joined at compile time, so the chain starts with a pointer plus
  // std::string. Both arms of the conditional decay to const char*, which the std::string on its
  // left absorbs. With `counts` false the code-3 line is simply absent, and the footer lists codes
  // 0 to 2.
  return "Exit codes:\n"
         "  0  " + ran + "\n"
         "  1  " + failed + "\n"
         "  2  the command line or DIR is wrong; nothing was run\n" +
         (counts ? "  3  phase 4 committed its run to DIR/phase4/knowledge.db, then a step after\n"
                   "     it failed (its summary file, standard output, and in run phase 5): the\n"
                   "     run counts, so do not run phase 4 again to retry, which would count it\n"
                   "     twice\n"
                 : "") +
         "An error is one line on standard error: \"tavren: error: ...\".\n";
}

// Every setting is read by phase 4 alone: the language-model descriptions
// and the time buckets of its discovery.
const char* const kPhase4Environment =
    "Environment (read by phase 4 only):\n"
    "  PHASE4B_ENABLED    \"true\": phase 4 asks a language-model service for a\n"
    "                     one-sentence description of each new pattern; off by\n"
    "                     default, and then nothing is sent anywhere\n"
    "  PHASE31_ENABLED    read in place of PHASE4B_ENABLED when that is unset\n"
    "  PHASE4B_MODEL      the model asked (default anthropic/claude-sonnet-4.5)\n"
    "  ANTHROPIC_API_KEY  Anthropic's Messages API is used when this is set and\n"
    "                     not empty\n"
    "  OPENROUTER_API_KEY otherwise OpenRouter is, with this key\n"
    "  TAVREN_ANTHROPIC_BASE_URL, TAVREN_OPENROUTER_BASE_URL\n"
    "                     replace the services' public URLs (https; plain http\n"
    "                     only to a loopback address); taken only from the\n"
    "                     process environment or the file in TAVREN_ENV_FILE\n"
    "  TAVREN_ENV_FILE    a file of KEY=VALUE lines for these settings (the last\n"
    "                     line of a name holds); a variable already set is kept.\n"
    "                     Unset: .env in the current folder,\n"
    "                     which sets only the settings above but the base URLs\n"
    "                     (anything else in it is ignored, with a warning);\n"
    "                     empty: no file\n"
    "  https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY\n"
    "                     the proxy of the service's requests, as libcurl reads\n"
    "                     them; phase 4 names it when it says where it asks\n"
    "  TZ                 the time zone in which phase 4 reads an event time\n"
    "                     written without \"Z\" or an offset when it groups events\n"
    "                     into 24-hour windows (unset: the machine's zone; empty\n"
    "                     or unknown: UTC); no other time depends on it\n";

// Shown in place of kPhase4Environment for a row whose reads_settings is false, so that command's
// help still names phase 4's settings as having no effect there.
const char* const kNoEnvironment =
    "Environment: this command reads none of phase 4's settings. PHASE4B_ENABLED,\n"
    "PHASE31_ENABLED, PHASE4B_MODEL, ANTHROPIC_API_KEY, OPENROUTER_API_KEY,\n"
    "TAVREN_ANTHROPIC_BASE_URL, TAVREN_OPENROUTER_BASE_URL, TAVREN_ENV_FILE and TZ\n"
    "change phase 4 only (tavren phase4 --help).\n";

// Read by the driver for every command: a heading of its own, apart from
// phase 4's settings.
const char* const kClockEnvironment =
    "\n"
    "Environment (read by every command):\n"
    "  SOURCE_DATE_EPOCH  when set, the time every phase takes as now, in whole\n"
    "                     seconds since 1970-01-01 UTC: the same inputs then give\n"
    "                     the same bytes (times, identifiers), as for\n"
    "                     reproducible output; unset or empty: the system clock\n";

// What one command writes and what its exit codes 0 and 1 mean.
struct CommandHelp {
  // Compared with the requested name by exact, case-sensitive equality, so it must match the
  // subcommand names main registers, all six of which have a row here.
  const char* name;
  // Placed first in the footer and followed by a blank line; each text ends in its own newline.
  const char* writes;
  // Appended after "  0  " by exit_codes; a text spanning lines carries its own five-space indent
  // after each newline, as the verify row's failure text does.
  const char* ran;
  const char* failed;
  // Chooses both the code-3 line and kPhase4Environment over kNoEnvironment; true only for run and
  // phase4.
  bool reads_settings;  // runs phase 4
};

// Searched from the first row in order, so if two rows shared a name the later one could never be
// reached.
const CommandHelp kCommands[] = {
    {"run",
     "Runs phases 2 to 5 in order and writes what each writes (see their --help);\n"
     "prints the advisory's human summary on standard output, nothing when phase 5\n"
     "found nothing significant. When phase 2 finds no signal (too few events yet,\n"
     "or a window smaller than the minimum baseline), one line on standard error\n"
     "says so and the run stops there.\n",
     "done, also with nothing significant or no signal yet",
     "a phase failed; the phases before it kept what they wrote", true},
    {"phase2",
     "Writes DIR/phase2/<family>_signals.json for each family that has events\n"
     "(git_signals.json always): one signal per metric of every event that has\n"
     "--min-baseline earlier values of its family within the last --window-size.\n"
     "A family without events keeps its file of an earlier run, if any, which\n"
     "one line on standard error names: the later phases read it as current.\n",
     "done, also with no signal", "a family failed; no file of DIR/phase2/ changed", false},
    {"phase3",
     "Writes DIR/phase3/explanations.json: one plain-English explanation per\n"
     "signal in DIR/phase2/.\n",
     "done", "the run failed, also when phase 2 left no signal", false},
    {"phase4",
     "Writes DIR/phase4/knowledge.db (patterns, knowledge, history) and\n"
     "DIR/phase4/phase4_summary.json, and prints the summary as JSON on standard\n"
     "output. Every run counts the patterns it finds once more: running it twice\n"
     "on the same signals counts them twice.\n",
     "done, also with no signal", "the run failed", true},
    {"phase5",
     "Writes DIR/phase5/advisory.json, evidence.json, summary.txt, chat.txt and\n"
     "investigation_prompt.txt, and prints its result as JSON on standard output;\n"
     "without a signal of at least 1.5 it leaves them as they were. Removes\n"
     "expired entries from DIR/accepted_deviations.json.\n",
     "done, also with nothing significant", "the run failed", false},
    {"verify",
     "Runs phase 5 again, and only phase 5: after changing events, run\n"
     "tavren run DIR first. Compares its advisory with FILE, prints the report and\n"
     "writes DIR/phase5/verification.txt and verification.json. Its new advisory\n"
     "replaces DIR/phase5/advisory.json, so FILE must be a copy kept elsewhere.\n",
     "done, also when phase 5 finds nothing significant (the reason is printed)",
     "the run failed, nothing exists at FILE, or FILE is no advisory (phase 5\n"
     "     has written its files only when it found something significant and\n"
     "     nothing exists at FILE)", false},
};

}  // namespace

// Passes counts as true, since the driver as a whole can end with code 3. It always shows phase
// 4's settings because the main help speaks for every command.
std::string main_help_footer() {
  // The first paragraph is one literal; the + after the blank line switches to std::string
  // concatenation, which is what lets exit_codes' result be spliced in.
  return "DIR is a work directory: the event files in DIR/events/*.json, which tavren\n"
         "only reads, and what the phases write beside them: phase2/ (signals),\n"
         "phase3/ (explanations), phase4/ (knowledge base, summary) and phase5/ (the\n"
         "advisory and its texts). tavren COMMAND --help says what a command writes.\n"
         "Warnings go to standard error; with -v (--verbose) after the command also\n"
         "what the phases note on the way, with -vv their debug notes too.\n"
         "\n" +
         exit_codes("the command ran, also when it found nothing to report", "a run failed", true) + "\n" +
         kPhase4Environment + kClockEnvironment;
}

// For "phase4", for example, the result is its writes text, a blank line, exit codes 0 to 3, a
// blank line, the phase 4 environment block and then the clock block.
std::string command_help_footer(const std::string& command) {
  for (const CommandHelp& c : kCommands) {
    if (command == c.name) {
      // kClockEnvironment begins with its own newline, so a blank line separates it from whichever
      // environment block comes before it.
      return std::string(c.writes) + "\n" + exit_codes(c.ran, c.failed, c.reads_settings) + "\n" +
             (c.reads_settings ? kPhase4Environment : kNoEnvironment) + kClockEnvironment;
    }
  }
  // An unknown name gives an empty string, not an error, so a caller can pass any name without
  // checking it first.
  return {};
}

}  // namespace tavren_cli
