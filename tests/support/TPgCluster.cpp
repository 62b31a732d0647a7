#include "TPgCluster.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The parent of a process, from /proc/PID/stat ("pid (name) state ppid ..."; the name may
// hold spaces and parentheses, so the fields are read after the last ')').
pid_t ParentOf(const std::filesystem::path& statFile) {
  std::ifstream in(statFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos)
    return -1;
  std::istringstream fields(text.substr(end + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

}  // namespace

TPgCluster::TPgCluster() {
  std::string output;
  // The shared cluster's variables are dropped, so nothing of it can be mistaken for ours.
  // Script() quotes the command in '...', so it holds none itself.
  if (!Script("unset QEL_TEST_PG PG_CLUSTER_DIR; pg_cluster_start >&2 && "
              "printf \"%s\\n%s\\n%s\\n\" \"${QEL_TEST_PG:-}\" \"${PG_CLUSTER_DIR:-}\" "
              "\"${PG_CLUSTER_BIN:-}\"",
              &output)) {
    return;
  }
  std::istringstream lines(output);
  std::getline(lines, ConnectionString_);
  std::getline(lines, Folder);
  std::getline(lines, Bin);
  if (Folder.empty() || Bin.empty())
    ConnectionString_.clear();
}

TPgCluster::~TPgCluster() {
  if (Folder.empty())
    return;
  Thaw();
  Script("pg_cluster_stop");
}

bool TPgCluster::Script(const std::string& command, std::string* output) const {
  // Folders come from mktemp and the bin folder from the PostgreSQL package: no quotes in them.
  const std::string line = "PG_CLUSTER_DIR='" + Folder + "' PG_CLUSTER_BIN='" + Bin +
                           "' bash -c 'source \"$1\" && " + command +
                           "' _ '" QEL_SOURCE_DIR "/scripts/pg-cluster.sh'";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr)
    return false;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output)
      output->append(buffer, n);
  }
  return ::pclose(pipe) == 0;
}

bool TPgCluster::Restart(const std::string& mode) {
  return !Folder.empty() && Script("pg_cluster_restart " + mode);
}

bool TPgCluster::Halt() {
  return !Folder.empty() && Script("pg_cluster_halt");
}

bool TPgCluster::Freeze() {
  return SignalAll(SIGSTOP);
}

bool TPgCluster::Thaw() {
  return SignalAll(SIGCONT);
}

bool TPgCluster::SignalAll(int signal) const {
  std::ifstream pidFile(Folder + "/data/postmaster.pid");
  pid_t postmaster = -1;
  if (!(pidFile >> postmaster) || postmaster <= 0)
    return false;
  // The postmaster first, so it starts no new process meanwhile; then every process it started.
  if (::kill(postmaster, signal) != 0)
    return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (ParentOf(entry.path() / "stat") == postmaster)
      ::kill(static_cast<pid_t>(std::stoi(name)), signal);
  }
  return true;
}
