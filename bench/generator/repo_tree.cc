/*
 * Builds a synthetic Python repository layout and turns random draws into the file sets of
 * commits. The constructor lays down twelve fixed modules, each source paired by index with a test
 * path, plus web, infrastructure, workflow and script files. `routine_change` picks a weighted
 * home module and rolls one number to choose a sweep, docs, CI, web or code change.
 * `scattered_change` creates a new module through `add_module`, so later routine changes may draw
 * it. Every path goes through `add_path`, so a change never lists a file twice, and the order of
 * calls on the shared `Rng` fixes the output for a seed.
 */
#include "repo_tree.h"

#include <algorithm>

namespace gen {

namespace {

// One fixed module: its folder name and its file names, in the order `add_module` turns them into
// source and test paths.
struct ModuleSpec {
  const char* name;
  std::vector<std::string> files;
};

// Modules in order of how busy they are: early ones change most often.
const std::vector<ModuleSpec>& module_specs() {
  // Built once on first use; the constructor reads it in this order, so a module's position here
  // is its index in `modules_` and sets its weight in `pick_module`.
  static const std::vector<ModuleSpec> specs = {
      {"api", {"handlers.py", "routes.py", "schemas.py", "pagination.py", "errors.py"}},
      {"billing", {"service.py", "invoices.py", "models.py", "tax.py", "webhooks.py"}},
      {"auth", {"service.py", "tokens.py", "middleware.py", "models.py", "errors.py"}},
      {"users", {"service.py", "models.py", "profiles.py", "permissions.py"}},
      {"storage", {"repository.py", "models.py", "migrations.py", "s3.py"}},
      {"scheduler", {"jobs.py", "queue.py", "cron.py", "locks.py"}},
      {"notifications", {"service.py", "email.py", "templates.py", "sms.py"}},
      {"reports", {"builder.py", "export.py", "service.py", "charts.py"}},
      {"search", {"query.py", "indexer.py", "ranking.py"}},
      {"cache", {"backend.py", "keys.py", "invalidation.py"}},
      {"metrics", {"collectors.py", "exporters.py"}},
      {"cli", {"commands.py", "main.py"}},
  };
  return specs;
}

// Eight names, cycled by `new_modules_ % 8` in `scattered_change`.
const char* const kNewModules[] = {"payments", "ledger", "tenancy", "audit", "workflows",
                                   "integrations", "exports", "quotas"};
// The first 6 to 12 of these twelve names make a new module, so `__init__.py` is always its first
// file.
const char* const kNewModuleFiles[] = {"__init__.py", "models.py",   "service.py", "handlers.py",
                                       "schemas.py",  "repository.py", "tasks.py", "errors.py",
                                       "validators.py", "client.py",  "events.py",  "policies.py"};

const char* const kTopLevelFiles[] = {"README.md", "CHANGELOG.md", "Makefile", ".gitignore",
                                      "Dockerfile", "pyproject.toml"};

}  // namespace

// A linear search keeps the first position of each path; a repeated path is dropped without error.
void add_path(Change& change, const std::string& path) {
  if (std::find(change.files.begin(), change.files.end(), path) == change.files.end()) {
    change.files.push_back(path);
  }
}

RepoTree::RepoTree(Rng& rng) : package_("ferrule") {
  for (const ModuleSpec& spec : module_specs()) {
    // Each fixed module gets a docs page with probability 0.6, drawn in module order, so the same
    // seed gives the same pages.
    add_module(spec.name, spec.files, rng.chance(0.6));
  }
  web_files_ = {"web/src/components/Dashboard.tsx", "web/src/components/InvoiceTable.tsx",
                "web/src/components/LoginForm.tsx", "web/src/components/ReportChart.tsx",
                "web/src/components/Settings.tsx",  "web/src/api/client.ts",
                "web/src/hooks/useAuth.ts",         "web/src/App.tsx"};
  infra_files_ = {"infra/terraform/main.tf",     "infra/terraform/variables.tf",
                  "infra/terraform/database.tf", "infra/terraform/network.tf",
                  "infra/terraform/storage.tf",  "infra/terraform/outputs.tf"};
  workflow_files_ = {".github/workflows/ci.yml", ".github/workflows/integration.yml",
                     ".github/workflows/release.yml"};
  script_files_ = {"scripts/release.sh", "scripts/seed_db.py", "scripts/check_migrations.py"};
}

void RepoTree::add_module(const std::string& name, const std::vector<std::string>& files,
                          bool with_doc) {
  Module module;
  module.name = name;
  for (const std::string& file : files) {
    // Example: module "auth", file "tokens.py" gives src/ferrule/auth/tokens.py and
    // tests/auth/test_tokens.py.
    module.sources.push_back("src/" + package_ + "/" + name + "/" + file);
    // The stem ends at the first dot, so "s3.py" gives "s3".
    std::string stem = file.substr(0, file.find('.'));
    // An `__init__.py` gets a test named after the module, such as
    // tests/payments/test_payments.py.
    if (stem == "__init__") stem = name;
    module.tests.push_back("tests/" + name + "/test_" + stem + ".py");
    // Kept in `all_sources_` as well, so `random_source` also reaches modules created later.
    all_sources_.push_back(module.sources.back());
  }
  if (with_doc) module.doc = "docs/" + name + ".md";
  modules_.push_back(std::move(module));
}

std::size_t RepoTree::pick_module(Rng& rng) const {
  // Weights 1/(1 + i/3): the first modules carry most of the everyday work.
  double total = 0.0;
  // With 12 modules the weights run 1, 0.75, 0.6 … 3/14, totalling about 5.25, so module 0 is
  // chosen about 19% of the time and module 11 about 4%.
  for (std::size_t i = 0; i < modules_.size(); ++i) total += 3.0 / (3.0 + static_cast<double>(i));
  double u = rng.uniform() * total;
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    u -= 3.0 / (3.0 + static_cast<double>(i));
    if (u < 0.0) return i;
  }
  // Reached only if rounding leaves `u` at or above zero after every weight has been subtracted.
  return modules_.size() - 1;
}

void RepoTree::add_from_module(Rng& rng, Change& change, const Module& module, int sources,
                               double test_chance) const {
  // Capped at the module's size, but draws may repeat an index; `add_path` drops the repeats, so
  // fewer files can result.
  const int count = std::min<int>(sources, static_cast<int>(module.sources.size()));
  for (int k = 0; k < count; ++k) {
    // The module's main file comes first most of the time, so its pair with its
    // test recurs from commit to commit.
    std::size_t index = (k == 0 && rng.chance(0.6)) ? 0 : rng.next() % module.sources.size();
    add_path(change, module.sources[index]);
    // Same index, so the test added is the one paired with that source.
    if (rng.chance(test_chance)) add_path(change, module.tests[index]);
  }
}

Change RepoTree::routine_change(Rng& rng) {
  const double roll = rng.uniform();
  // The roll splits the changes: below 0.025 a sweep (2.5%), then docs (6.5%), CI (4%), web (8%),
  // and code changes for the remaining 79%.
  if (roll < 0.025) return sweep_change(rng);

  Change change;
  // Drawn before the branch, so docs, CI and web changes also consume this draw and still name a
  // module.
  const Module& home = modules_[pick_module(rng)];
  change.module = home.name;
  if (roll < 0.09) {
    change.kind = "docs";
    if (!home.doc.empty()) add_path(change, home.doc);
    add_path(change, rng.chance(0.5) ? "README.md" : "docs/architecture.md");
    if (rng.chance(0.4)) add_path(change, "docs/getting-started.md");
    return change;
  }
  if (roll < 0.13) {
    change.kind = "ci";
    add_path(change, rng.pick(workflow_files_));
    if (rng.chance(0.5)) add_path(change, "Makefile");
    if (rng.chance(0.3)) add_path(change, rng.pick(script_files_));
    return change;
  }
  if (roll < 0.21) {
    change.kind = "web";
    change.module = "web";
    // One to four picks inclusive; duplicate picks collapse, so a web change can have fewer files.
    const int n = static_cast<int>(rng.range(1, 4));
    for (int k = 0; k < n; ++k) add_path(change, rng.pick(web_files_));
    if (rng.chance(0.3)) add_path(change, "web/src/api/client.ts");
    return change;
  }

  // Repeated entries weight the pick: fix 3/8, feature 2/8, the other kinds 1/8 each.
  static const char* const kKinds[] = {"feature", "feature", "fix", "fix", "fix", "refactor", "test", "chore"};
  change.kind = rng.pick(kKinds);
  // The cubed uniform gives 1 to 4 sources; u³·4 < 1 for u below about 0.63, so one source is the
  // most common count.
  const int sources = 1 + static_cast<int>(rng.skewed(0.0, 4.0));
  add_from_module(rng, change, home, sources, change.kind == "test" ? 1.0 : 0.7);
  if (rng.chance(0.25)) {
    add_from_module(rng, change, modules_[pick_module(rng)], 1, 0.5);
  }
  if (rng.chance(0.12) && !home.doc.empty()) add_path(change, home.doc);
  if (rng.chance(0.08)) add_path(change, "CHANGELOG.md");
  if (rng.chance(0.06)) add_path(change, rng.pick(web_files_));
  if (rng.chance(0.05)) add_path(change, rng.pick(kTopLevelFiles));
  if (rng.chance(0.04)) {
    // A medium change that spills over into a few more modules.
    const int extra = static_cast<int>(rng.range(2, 4));
    // Two or three or four extra modules (inclusive range), each adding up to two sources.
    for (int k = 0; k < extra; ++k) add_from_module(rng, change, modules_[pick_module(rng)], 2, 0.6);
  }
  return change;
}

Change RepoTree::sweep_change(Rng& rng) {
  // Formatting runs, renames and lint fixes: many existing files, few folders.
  Change change;
  change.kind = "style";
  change.module = modules_[pick_module(rng)].name;
  // The loop stops once the count reaches the target, but a source and its test can both land on
  // the last pass, so the list can pass the target by one before pyproject.toml is added.
  const int target = static_cast<int>(rng.range(31, 56));
  while (static_cast<int>(change.files.size()) < target) {
    const Module& module = modules_[pick_module(rng)];
    const std::size_t index = rng.next() % module.sources.size();
    add_path(change, module.sources[index]);
    if (rng.chance(0.6)) add_path(change, module.tests[index]);
  }
  add_path(change, "pyproject.toml");
  return change;
}

Change RepoTree::scattered_change(Rng& rng) {
  Change change;
  change.kind = "feature";
  // After eight creations the names repeat with a suffix: the ninth is "payments_v2", the
  // seventeenth "payments_v3".
  std::string name = kNewModules[new_modules_ % 8];
  if (new_modules_ >= 8) name += "_v" + std::to_string(new_modules_ / 8 + 1);
  ++new_modules_;
  change.module = name;

  std::vector<std::string> files;
  const int count = static_cast<int>(rng.range(6, 12));
  for (int k = 0; k < count; ++k) files.push_back(kNewModuleFiles[k]);
  // Always with a docs page, so `created.doc` below is never empty.
  add_module(name, files, true);
  // A reference into `modules_`; nothing below adds a module, so it stays valid for the rest of
  // the function.
  const Module& created = modules_.back();
  for (std::size_t k = 0; k < created.sources.size(); ++k) {
    change.added.push_back(created.sources[k]);
    add_path(change, created.sources[k]);
    // Only even indices get a test in this change: six files give tests for indices 0, 2 and 4.
    if (k % 2 == 0) {
      change.added.push_back(created.tests[k]);
      add_path(change, created.tests[k]);
    }
  }
  change.added.push_back(created.doc);
  add_path(change, created.doc);

  const int touched = static_cast<int>(rng.range(3, 6));
  for (int k = 0; k < touched; ++k) {
    // `size() - 1` leaves out the module just created, so the edits fall on modules that already
    // existed.
    const Module& module = modules_[rng.next() % (modules_.size() - 1)];
    add_from_module(rng, change, module, static_cast<int>(rng.range(1, 3)), 0.4);
  }
  const int web = static_cast<int>(rng.range(1, 3));
  for (int k = 0; k < web; ++k) add_path(change, rng.pick(web_files_));
  add_path(change, rng.pick(infra_files_));
  add_path(change, rng.pick(workflow_files_));
  add_path(change, rng.pick(script_files_));
  add_path(change, "pyproject.toml");
  if (rng.chance(0.5)) add_path(change, "README.md");
  return change;
}

void RepoTree::add_dependency_files(Rng& rng, Change& change, bool npm) const {
  // A front-end change lists the manifest and its lockfile and draws nothing from `rng`.
  if (npm) {
    add_path(change, "web/package.json");
    add_path(change, "web/package-lock.json");
    return;
  }
  add_path(change, "requirements.txt");
  if (rng.chance(0.6)) add_path(change, "pyproject.toml");
  if (rng.chance(0.2)) add_path(change, "requirements-dev.txt");
}

void RepoTree::add_schema_files(Rng& rng, Change& change) const {
  add_path(change, "api/openapi.yaml");
  // The same path as the api module's `schemas.py` source, so schema changes co-change with
  // routine api edits.
  add_path(change, "src/" + package_ + "/api/schemas.py");
  if (rng.chance(0.5)) add_path(change, "src/" + package_ + "/api/routes.py");
}

void RepoTree::add_config_files(Rng& rng, Change& change) const {
  // One or two infrastructure files; a second pick or the variables file may repeat and be
  // dropped.
  const int n = static_cast<int>(rng.range(1, 2));
  for (int k = 0; k < n; ++k) add_path(change, rng.pick(infra_files_));
  if (rng.chance(0.5)) add_path(change, "infra/terraform/variables.tf");
}

const std::string& RepoTree::random_source(Rng& rng) const { return rng.pick(all_sources_); }

std::vector<std::string> RepoTree::module_names() const {
  std::vector<std::string> names;
  for (const Module& module : modules_) names.push_back(module.name);
  return names;
}

std::vector<std::string> RepoTree::test_files() const {
  std::vector<std::string> files;
  // Tests in module order, with each module's tests in the order of its sources.
  for (const Module& module : modules_) files.insert(files.end(), module.tests.begin(), module.tests.end());
  return files;
}

}  // namespace gen
