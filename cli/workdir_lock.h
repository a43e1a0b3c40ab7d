// The lock by which tavren's commands on one work directory take turns: an
// advisory flock on the folder's own descriptor, so nothing is added to the
// folder, held until the object goes (or the process ends, however it ends).
// Advisory: only tavren's own commands take it. One thread.
#pragma once

#include <filesystem>

namespace tavren_cli {

class WorkdirLock {
 public:
  // Takes the lock on `dir`, waiting as long as another command holds it;
  // says once on standard error that it waits. Throws std::system_error
  // naming the folder when it cannot be opened or locked.
  explicit WorkdirLock(const std::filesystem::path& dir);
  ~WorkdirLock();

  WorkdirLock(const WorkdirLock&) = delete;
  WorkdirLock& operator=(const WorkdirLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tavren_cli
