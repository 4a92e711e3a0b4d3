// Test support around the stand-in `claude` (stand_in/claude.cpp): the environment that
// makes it the only claude on PATH and picks its behaviour, what its runs recorded, and a
// scratch directory for such files.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// The directory that holds the stand-in and nothing else.
inline const std::string standInDir = VESK_STAND_IN_DIR;

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The variables for a run of the stand-in in `mode`, recording its runs into `runsFile`;
// `holdFile` is the file that mode "held" waits on.
inline std::map<std::string, std::string> standInVariables(const std::string& mode,
                                                           const std::string& runsFile,
                                                           const std::string& holdFile = "") {
  std::map<std::string, std::string> variables{
      {"PATH", standInDir}, {"VESK_TEST_CLAUDE", mode}, {"VESK_TEST_CLAUDE_RUNS", runsFile}};
  if (!holdFile.empty()) {
    variables.emplace("VESK_TEST_CLAUDE_HOLD", holdFile);
  }
  return variables;
}

// A streaming run's prompt that makes the stand-in follow `steps`, one step each (see
// stand_in/claude.cpp: "out TEXT", "err TEXT", "sleep MS", "exit N", ...).
inline std::string standInScript(const std::vector<std::string>& steps) {
  std::string script = "#stand-in\n";
  for (const std::string& step : steps) {
    script += step + "\n";
  }
  return script;
}

// The runs recorded so far, one JSON line each: {"pid":N,"args":[...]}.
inline std::vector<std::string> recordedRuns(const std::string& runsFile) {
  std::vector<std::string> runs;
  std::ifstream in(runsFile);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"args\"") != std::string::npos) {
      runs.push_back(line);
    }
  }
  return runs;
}

// What a recorded run tells of its prompt and its standard input.
struct PromptRecord {
  std::string input;  // what standard input was: "null" (the null device), "pipe" or "other"
  std::string from;   // where the prompt came from: "argument", "input", or empty for none
  std::size_t length = 0;
  std::string digest;   // see digest.h
  bool dashes = false;  // "--" was one of the arguments
};

// The record of one run, as `recordedRuns` gives it. Its members follow the arguments, which
// hold no unescaped quote, so they are looked for from the end.
inline PromptRecord promptRecord(const std::string& run) {
  const auto member = [&run](const std::string& name) {
    const std::string key = ",\"" + name + "\":";
    const std::size_t at = run.rfind(key);
    if (at == std::string::npos) {
      return std::string();
    }
    std::string value = run.substr(at + key.size());
    value = value.substr(0, value.find_first_of(",}"));
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
  };
  PromptRecord record;
  record.input = member("input");
  record.from = member("prompt");
  const std::string length = member("length");
  record.length = length.empty() ? 0 : std::stoull(length);
  record.digest = member("digest");
  record.dashes = run.find(",\"--\",") != std::string::npos || run.find(",\"--\"]") != std::string::npos;
  return record;
}

// Every pid recorded, the helpers' as well.
inline std::vector<pid_t> recordedPids(const std::string& runsFile) {
  std::vector<pid_t> pids;
  std::ifstream in(runsFile);
  const std::regex pid(R"("pid":(\d+))");
  for (std::string line; std::getline(in, line);) {
    std::smatch found;
    if (std::regex_search(line, found, pid)) {
      pids.push_back(static_cast<pid_t>(std::stol(found[1].str())));
    }
  }
  return pids;
}

// The pids of the helpers that left the tool's process group ("escape"), which nothing of
// the proxy's can reach: a test that made them ends them itself.
inline std::vector<pid_t> escapedPids(const std::string& runsFile) {
  std::vector<pid_t> pids;
  std::ifstream in(runsFile);
  const std::regex pid(R"("pid":(\d+),"escaped":true)");
  for (std::string line; std::getline(in, line);) {
    std::smatch found;
    if (std::regex_search(line, found, pid)) {
      pids.push_back(static_cast<pid_t>(std::stol(found[1].str())));
    }
  }
  return pids;
}

// True when `pid` runs no more: it is gone, a zombie that no one has reaped yet ('Z'), or
// one being reaped this moment ('X', which a read can catch between the two).
inline bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || line.size() <= close + 2) {
    return false;
  }
  const char state = line[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

// Waits up to `limit` for `pid` to run no more; true when it has ended. The answer is the
// observation that ended the wait: a second look could catch the pid in a state of its
// reaping, or taken by a new process.
inline bool waitEnded(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (processEnded(pid)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vesk::test
