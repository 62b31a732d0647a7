#pragma once

#include <string>

// A PostgreSQL cluster of the test's own on 127.0.0.1 (scripts/pg-cluster.sh), for tests that
// restart, stop or freeze the server: the shared cluster of the test command serves other tests
// at the same time and must not be touched. Started by the constructor, stopped and removed by
// the destructor. Takes a few seconds to start.
class TPgCluster {
 public:
  TPgCluster();
  ~TPgCluster();
  TPgCluster(const TPgCluster&) = delete;
  TPgCluster& operator=(const TPgCluster&) = delete;

  // Empty when PostgreSQL is not installed or the cluster did not start.
  const std::string& ConnectionString() const { return ConnectionString_; }

  // "fast": the server ends its sessions politely; "immediate": as after a crash.
  bool Restart(const std::string& mode = "fast");
  // Down until Restart.
  bool Halt();
  // Stops (SIGSTOP) or continues (SIGCONT) the server and every process of it: a server that
  // stops answering while its kernel still acknowledges every byte.
  bool Freeze();
  bool Thaw();

 private:
  bool Script(const std::string& command, std::string* output = nullptr) const;
  bool SignalAll(int signal) const;

  std::string ConnectionString_;
  std::string Folder;
  std::string Bin;
};
