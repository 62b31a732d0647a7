#include "TPgCluster.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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
  const std::string self = std::to_string(postmaster);
  std::ifstream children("/proc/" + self + "/task/" + self + "/children");
  pid_t child;
  while (children >> child)
    ::kill(child, signal);
  return true;
}
