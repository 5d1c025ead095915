// The registry against plain SQLite on the same work: reading one value of a key three levels
// down (open, query, close, as the greeting check does) and setting one value. The peer keeps
// each value in one table keyed by its path, with the same journal settings. The program ends by
// printing how long ours takes relative to the peer (below 1 is faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ratios.h"
#include "registry/registry.h"
#include "win32/root.h"

namespace {

// Each benchmark prepares its key or its peer database before the timed loop. The read pair stores
// one value first and then fetches it repeatedly, while the write pair overwrites one value with a
// rising number. main creates the temporary root and resets the platform root before any benchmark
// runs, because both the registry and the peer's file depend on it.
const WCHAR kKey[] = u"Software\\TARVIX\\Veltrane";
std::string g_root;

void OursRead(benchmark::State& state) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  DWORD one = 1;
  RegSetValueExW(key, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegCloseKey(key);
  for (auto _ : state) {
    HKEY h = nullptr;
    // size is both input and output of the query, so it is set again for each read.
    DWORD value = 0, size = 4;
    // Spelled in another case than kKey on purpose of the lookup: registry key names ignore case,
    // so this opens the same key.
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvix\\Veltrane", 0, KEY_READ, &h);
    LONG rc = RegQueryValueExW(h, u"LogEnabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    benchmark::DoNotOptimize(rc);
  }
}

void OursWrite(benchmark::State& state) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  DWORD n = 0;
  for (auto _ : state) {
    // A new number each time, so no write repeats the value already stored.
    ++n;
    LONG rc = RegSetValueExW(key, u"Port", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4);
    benchmark::DoNotOptimize(rc);
  }
  RegCloseKey(key);
}

// The peer: one table of values keyed by the lower-case path and name.
class Peer {
 public:
  // The table must exist before the statements that name it are prepared. IF NOT EXISTS lets each
  // new Peer open the same file again.
  Peer() {
    sqlite3_open((g_root + "/peer.db").c_str(), &m_db);
    sqlite3_busy_timeout(m_db, 15000);
    sqlite3_exec(m_db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE IF NOT EXISTS v(path TEXT, name TEXT, type INTEGER, data BLOB, PRIMARY KEY(path, name))",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(m_db, "SELECT type, data FROM v WHERE path=?1 AND name=?2", -1, &m_read, nullptr);
    // The literal 4 fills the type column, matching the REG_DWORD that the registry side writes.
    sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO v VALUES(?1, ?2, 4, ?3)", -1, &m_write, nullptr);
  }
  ~Peer() {
    sqlite3_finalize(m_read);
    sqlite3_finalize(m_write);
    sqlite3_close(m_db);
  }
  int Write(const char* name, DWORD value) {
    sqlite3_bind_text(m_write, 1, "software\\tarvix\\veltrane", -1, SQLITE_STATIC);
    sqlite3_bind_text(m_write, 2, name, -1, SQLITE_STATIC);
    // SQLite copies the four bytes, since value is gone after the call. The texts above are bound
    // without a copy; the callers pass literals.
    sqlite3_bind_blob(m_write, 3, &value, 4, SQLITE_TRANSIENT);
    int rc = sqlite3_step(m_write);
    sqlite3_reset(m_write);
    return rc;
  }
  DWORD Read(const char* name) {
    DWORD value = 0;
    sqlite3_bind_text(m_read, 1, "software\\tarvix\\veltrane", -1, SQLITE_STATIC);
    sqlite3_bind_text(m_read, 2, name, -1, SQLITE_STATIC);
    // The length is checked before the blob is read as a DWORD. A missing row or another size
    // gives 0.
    if (sqlite3_step(m_read) == SQLITE_ROW && sqlite3_column_bytes(m_read, 1) == 4)
      value = *static_cast<const DWORD*>(sqlite3_column_blob(m_read, 1));
    // Comes after the value is copied out, because the blob pointer is not valid past the reset.
    sqlite3_reset(m_read);
    return value;
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_read = nullptr;
  sqlite3_stmt* m_write = nullptr;
};

void SqliteRead(benchmark::State& state) {
  Peer peer;
  // Without this row the loop would time lookups that find nothing.
  peer.Write("logenabled", 1);
  for (auto _ : state) benchmark::DoNotOptimize(peer.Read("logenabled"));
}

void SqliteWrite(benchmark::State& state) {
  Peer peer;
  DWORD n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(peer.Write("port", ++n));
}

}  // namespace

// UseRealTime adds "/real_time" to the reported name, the suffix main passes to PrintRatios to
// pair OursRead with SqliteRead.
BENCHMARK(OursRead)->UseRealTime();
BENCHMARK(SqliteRead)->UseRealTime();
BENCHMARK(OursWrite)->UseRealTime();
BENCHMARK(SqliteWrite)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char tmpl[] = "/tmp/qv-registry-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_root = tmpl;
  setenv("VELTRANE_ROOT", tmpl, 1);
  win32::ResetPlatformRootForTests();
  qvbench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("registry time relative to plain SQLite (below 1 is faster):", {"Read", "Write"}, "Ours", "Sqlite",
                       "/real_time", 6);
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing.
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
