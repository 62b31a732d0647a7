// Account operations per second against a starter database of kUsers users, on SQLite (a file
// in a temporary folder) and on PostgreSQL when QEL_TEST_PG or --pg=CONNECTION names a server.
//   build/bin/account_directory_bench [--pg="postgresql://host=... dbname=... user=..."]
#include <benchmark/benchmark.h>
#include <soci/soci.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TAccountDirectory.h"
#include "TDbConnection.h"
#include "TStarterSql.h"

namespace {

// User codes run from 100000 to 109999. Both benchmarks depend on this range: the login draws from
// it, and the contact list loads the first code.
constexpr int kUsers = 10000;
constexpr int kFirstCode = 100000;

// One database filled with kUsers users and a directory over it with the starter texts.
class TBenchDatabase {
 public:
  // base: a PostgreSQL connection string, or empty for a SQLite file.
  explicit TBenchDatabase(const std::string& base)
      : Backend(base.empty() ? "sqlite3" : "postgresql") {
    if (base.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "qel-bench.XXXXXX").string();
      // mkdtemp replaces XXXXXX in place, which is why it needs the string's writable buffer.
      if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("no temporary folder");
      Folder = pattern;
      ConnectionString = "sqlite3://db=" + Folder + "/accounts.db";
    } else {
      // The process id makes the schema name unique per run. It is dropped first in case a schema
      // with that name is left over.
      Schema = "qel_bench_" + std::to_string(::getpid());
      Admin.SetConnectionString(base);
      Admin.Session() << "SET client_min_messages = warning";  // no NOTICE of the cascade
      Admin.Session() << "DROP SCHEMA IF EXISTS " + Schema + " CASCADE";
      Admin.Session() << "CREATE SCHEMA " + Schema;
      // The search_path option makes every connection made with this string create and find its
      // tables in the bench schema.
      ConnectionString = base + " options='-c search_path=" + Schema + "'";
    }
    // The tables must exist before the bulk insert below.
    TStarterSql::CreateSchema(ConnectionString);
    TDbConnection db;
    db.SetConnectionString(ConnectionString);
    const std::string first = std::to_string(kFirstCode);
    const std::string count = std::to_string(kUsers);
    if (Backend == "sqlite3") {
      // The recursive query counts i from 0 to count − 1. Each row gets code first + i as text and
      // the password 'pw', which CheckLogin sends. Values are matched to the columns of users by
      // position.
      db.Session()
          << "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                 count + ") INSERT INTO users SELECT CAST(" + first +
                 " + i AS TEXT), 'pw', 'User' || i, '1.bmp', '01' FROM n";
    } else {
      db.Session() << "INSERT INTO users SELECT (" + first +
                          " + i)::text, 'pw', 'User' || i, '1.bmp', '01' "
                          "FROM generate_series(0, " +
                          count + " - 1) i";
      // This gives the planner statistics for the freshly filled table.
      db.Session() << "ANALYZE users";
    }
    Directory.SetConnectionString(ConnectionString);
    Directory.SetSqlTexts(TStarterSql::For(Backend));
  }

  ~TBenchDatabase() {
    Directory.SetConnectionString("");
    // Failures while dropping are swallowed, so the destructor never throws.
    try {
      if (!Schema.empty())
        Admin.Session() << "DROP SCHEMA " + Schema + " CASCADE";
    } catch (const std::exception&) {
    }
    if (!Folder.empty())
      std::filesystem::remove_all(Folder);
  }

  std::string Backend;
  std::string ConnectionString;
  std::string Folder;
  std::string Schema;
  TDbConnection Admin;
  TAccountDirectory Directory;
};

void CheckLogin(benchmark::State& state, TBenchDatabase* database) {
  // The fixed seed makes every run try the same sequence of codes.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> codes(kFirstCode, kFirstCode + kUsers - 1);
  std::int64_t accepted = 0;
  for (auto _ : state) {
    TMessageObject message;
    message.FromCode = std::to_string(codes(random));
    message.ToCode = "pw";
    accepted += database->Directory.CheckLogin(message) == TLoginResult::Accepted;
  }
  // Any login that was refused (for example, a code missing from the table) marks the whole run as
  // an error.
  if (accepted != state.iterations())
    state.SkipWithError("a login was not accepted");
  state.SetItemsProcessed(state.iterations());
}

void LoadContactList(benchmark::State& state, TBenchDatabase* database) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    TMessageObject message;
    if (database->Directory.LoadContactList("100000", message) != TContactListResult::Done) {
      state.SkipWithError("the contact list failed");
      break;
    }
    // Every iteration loads the same list, so the last reply's size stands for all of them.
    bytes = message.Content.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pg;
  if (const char* env = std::getenv("QEL_TEST_PG"))
    pg = env;
  std::vector<char*> rest;
  // A --pg= argument overrides QEL_TEST_PG. Every other argument, the program name included, goes
  // on to the benchmark library.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pg=", 5) == 0) {
      pg = argv[i] + 5;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  // SQLite always runs; PostgreSQL runs only when a connection is named. The databases outlive
  // RunSpecifiedBenchmarks, because the benchmarks hold raw pointers to them.
  std::vector<std::unique_ptr<TBenchDatabase>> databases;
  databases.push_back(std::make_unique<TBenchDatabase>(std::string()));
  if (!pg.empty())
    databases.push_back(std::make_unique<TBenchDatabase>(pg));
  for (const auto& database : databases) {
    // Real time is measured, since the time spent waiting on the database does not show up as CPU
    // time.
    benchmark::RegisterBenchmark(("CheckLogin/" + database->Backend).c_str(), CheckLogin,
                                 database.get())
        ->UseRealTime();
    benchmark::RegisterBenchmark(("LoadContactList/" + database->Backend).c_str(), LoadContactList,
                                 database.get())
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
