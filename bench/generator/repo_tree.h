// The file tree of the synthetic repository and the changes commits make to it:
// a Python service split into modules (sources, their tests, their docs), a web
// front end, infrastructure code, an API schema and a few top-level files.
// Routine changes stay inside one or two modules and keep touching the same
// file pairs, so co-change pairs recur. Owned by one generator run; not shared.
#pragma once

#include <string>
#include <vector>

#include "rng.h"

namespace gen {

struct Change {
  std::vector<std::string> files;   // distinct paths, in the order they were chosen
  std::vector<std::string> added;   // those of `files` that the change creates
  std::string module;               // the module the change is mostly about
  std::string kind;                 // feature, fix, refactor, test, docs, ci, chore, style, web
};

class RepoTree {
 public:
  explicit RepoTree(Rng& rng);

  RepoTree(const RepoTree&) = delete;
  RepoTree& operator=(const RepoTree&) = delete;

  // An everyday commit: a few files of one or two modules, sometimes docs, web
  // or workflow files; now and then a repository-wide sweep of 31 or more files.
  Change routine_change(Rng& rng);

  // A big scattered change: a new module plus edits across many folders. The new
  // module then joins the tree, so later routine changes may touch it.
  Change scattered_change(Rng& rng);

  // Files that a dependency, schema or configuration change adds to a commit.
  void add_dependency_files(Rng& rng, Change& change, bool npm) const;
  void add_schema_files(Rng& rng, Change& change) const;
  void add_config_files(Rng& rng, Change& change) const;

  // Source paths of the service, for stack traces.
  const std::string& random_source(Rng& rng) const;
  std::vector<std::string> module_names() const;
  std::vector<std::string> test_files() const;
  const std::string& package() const { return package_; }

 private:
  struct Module {
    std::string name;
    std::vector<std::string> sources;
    std::vector<std::string> tests;  // tests[i] covers sources[i]
    std::string doc;                 // empty when the module has no page
  };

  void add_module(const std::string& name, const std::vector<std::string>& files, bool with_doc);
  std::size_t pick_module(Rng& rng) const;
  void add_from_module(Rng& rng, Change& change, const Module& module, int sources,
                       double test_chance) const;
  Change sweep_change(Rng& rng);

  std::string package_;
  std::vector<Module> modules_;
  std::vector<std::string> all_sources_;
  std::vector<std::string> web_files_;
  std::vector<std::string> infra_files_;
  std::vector<std::string> workflow_files_;
  std::vector<std::string> script_files_;
  int new_modules_ = 0;
};

// Adds `path` to the change unless it is already there.
void add_path(Change& change, const std::string& path);

}  // namespace gen
