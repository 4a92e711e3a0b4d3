// Finding the claude tool on Windows: PATH with PATHEXT, never the working directory nor a
// relative entry, and a package manager's `.cmd` shim read to run node directly.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/ai/claude.h"
#include "proxy/main/common/wide_text_windows.h"
#include "support/windows_tools.h"

namespace vesk {
namespace {

using test::Scratch;

namespace fs = std::filesystem;

// Sets (or, with nothing, removes) environment variables for one test and puts them back.
class ScopedVariables {
 public:
  // Saves each variable's current value before setting the new one, so the destructor can undo the
  // change. A name should stand only once in the list: values are put back in list order, so for a
  // repeated name the last one saved would win.
  explicit ScopedVariables(std::vector<std::pair<std::wstring, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      // Large enough for the longest value Windows allows, 32767 characters and the terminating
      // null, so one call suffices and no size query comes first.
      std::wstring old(32768, L'\0');
      const DWORD got = ::GetEnvironmentVariableW(name.c_str(), old.data(), static_cast<DWORD>(old.size()));
      // On success the call returns the length without the terminating null, so this trims the
      // buffer to the value itself. A return of 0 leaves it empty and is stored below as "was not
      // set".
      old.resize(got);
      saved_.emplace_back(name, got == 0 ? std::nullopt : std::optional<std::wstring>(old));
      set(name, value ? wideText(*value) : std::nullopt);
    }
  }
  // Also runs when an ASSERT leaves the test body early, so a failing case does not leak its
  // variables into later tests.
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      set(name, value);
    }
  }
  // A copy would put the old values back a second time, possibly over a newer guard's values.
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  // A null value makes SetEnvironmentVariableW delete the variable. That is how a case gets an
  // unset PATHEXT, and how a variable that was absent before becomes absent again.
  static void set(const std::wstring& name, const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// Runs a test with another working directory and puts the old one back.
class ScopedDirectory {
 public:
  // The old directory is read in the initializer, before the body changes it; the other way round
  // the guard would save the new one.
  explicit ScopedDirectory(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
  // The guard is local to the test body, so it ends before the fixture's root_ is destroyed. By
  // then the process no longer stands inside the tree, which matters because Windows will not
  // remove a directory that is a process's current one.
  ~ScopedDirectory() { fs::current_path(previous_); }
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;

 private:
  fs::path previous_;
};

// A tree of claudes of every kind, with the working directory (work) holding some too:
//   work/claude.exe, work/sub/claude.exe   reached only through the working directory
//   bin/claude.exe, bin/claude.cmd         both
//   cmd/claude.cmd                         a shim only
//   "with space"/claude.exe
//   folder/claude.exe/                     a directory
//   empty/                                 nothing
class WindowsLookPath : public ::testing::Test {
 protected:
  // Builds the tree only and does not enter it: each test changes to work with its own
  // ScopedDirectory. folder/claude.exe is a directory with a matching name, so a search that
  // compared names alone would stop there.
  void SetUp() override {
    root_.write("work/claude.exe");
    root_.write("work/sub/claude.exe");
    root_.write("bin/claude.exe");
    root_.write("bin/claude.cmd");
    root_.write("cmd/claude.cmd");
    root_.write("with space/claude.exe");
    fs::create_directories(root_.file("folder/claude.exe"));
    fs::create_directories(root_.file("empty"));
  }

  [[nodiscard]] std::string dir(std::string_view name) const { return root_.file(name); }

  Scratch root_;
};

// PATH is passed to lookPath as an argument, while PATHEXT is taken from the environment. The test
// stands in work, which has its own claude.exe, so an empty entry read as the working directory
// would give a different path from the expected one in bin.
TEST_F(WindowsLookPath, FirstFileOnAnAbsoluteEntryInPathextOrder) {
  const ScopedDirectory inWork(dir("work"));
  const std::string bin = dir("bin");
  struct Case {
    std::string path;
    std::optional<std::string> pathext;  // none: unset, the system's default order
    std::string found;
  };
  // PATH order outranks PATHEXT order: with cmd before bin, cmd\claude.cmd wins although .EXE
  // precedes .CMD and bin has an .exe. The last two rows show that quotes around an entry are
  // dropped and that a trailing backslash is not doubled in the result.
  const std::vector<Case> cases = {
      {bin, std::nullopt, bin + "\\claude.exe"},  // .COM;.EXE;.BAT;.CMD
      {bin, ".CMD;.EXE", bin + "\\claude.cmd"},
      {bin, ".cmd;.exe", bin + "\\claude.cmd"},                             // in either case
      {bin, ";;.EXE;", bin + "\\claude.exe"},                               // empty parts are no extension
      {dir("cmd") + ";" + bin, std::nullopt, dir("cmd") + "\\claude.cmd"},  // the entry's order comes first
      {dir("empty") + ";" + dir("folder") + ";" + bin, std::nullopt, bin + "\\claude.exe"},
      {";;" + bin + ";", std::nullopt, bin + "\\claude.exe"},  // empty entries: not the working directory
      {"nowhere;" + bin, std::nullopt, bin + "\\claude.exe"},  // a relative entry without one is passed over
      {"\"" + dir("with space") + "\";" + bin, std::nullopt, dir("with space") + "\\claude.exe"},
      {bin + "\\", std::nullopt, bin + "\\claude.exe"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so every case starts from the original PATHEXT and not from the one
    // before it.
    const ScopedVariables variables({{L"PATHEXT", c.pathext}});
    const auto result = lookPath("claude", c.path);
    ASSERT_TRUE(result) << c.path << ": " << result.error();
    EXPECT_EQ(*result, c.found) << c.path;
  }
}

// A relative entry is refused only when it leads to a claude, and the refusal ends the search: bin
// follows in those rows and holds a good one, yet the result is an error.
TEST_F(WindowsLookPath, WorkingDirectoryIsNeverLookedIntoAndRelativeEntriesAreRefused) {
  const ScopedDirectory inWork(dir("work"));
  const ScopedVariables variables({{L"PATHEXT", std::nullopt}});
  const std::string notFound = "claude: executable file not found in PATH";
  // Relies on the scratch path starting with a drive letter. For "C:\t\work" this gives "C:", and
  // the next line gives "\t\work". Neither "C:sub" nor "\t\work" is absolute on Windows: the first
  // depends on the drive's current directory, the second on the current drive.
  const std::string drive = dir("work").substr(0, 2);  // "C:", the working directory's drive
  const std::string rooted = dir("work").substr(2);    // "\...\work" on that drive
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", notFound},  // the working directory holds one: never looked into
      {";", notFound},
      {dir("empty"), notFound},
      {dir("folder"), notFound},  // a directory is not a program
      {".;" + dir("bin"), "claude: not run, found through the relative entry \".\" of PATH"},
      {"sub;" + dir("bin"), "claude: not run, found through the relative entry \"sub\" of PATH"},
      {rooted + ";" + dir("bin"),
       "claude: not run, found through the relative entry \"" + rooted + "\" of PATH"},
      {drive + "sub;" + dir("bin"),
       "claude: not run, found through the relative entry \"" + drive + "sub\" of PATH"},
  };
  for (const auto& [path, expected] : cases) {
    const auto result = lookPath("claude", path);
    ASSERT_FALSE(result) << path << " gave " << *result;
    EXPECT_EQ(result.error(), expected) << path;
  }
}

// The shims npm writes, in its current layout and in the older one.
std::string currentShim(std::string_view script) {
  return "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\nSETLOCAL\r\n"
         "CALL :find_dp0\r\n\r\nIF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n"
         ") ELSE (\r\n  SET \"_prog=node\"\r\n  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n)\r\n\r\n"
         "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"%dp0%\\" +
         std::string(script) + "\" %*\r\n";
}

std::string olderShim(std::string_view script) {
  // Here node is named directly, once in each branch, so two lines end in %*. Both carry the same
  // script and differ only in which node they run.
  return "@IF EXIST \"%~dp0\\node.exe\" (\r\n  \"%~dp0\\node.exe\"  \"%~dp0\\" + std::string(script) +
         "\" %*\r\n) ELSE (\r\n  @SETLOCAL\r\n  @SET PATHEXT=%PATHEXT:;.JS;=;%\r\n  node  \"%~dp0\\" +
         std::string(script) + "\" %*\r\n)\r\n";
}

constexpr std::string_view cli = "node_modules\\@anthropic-ai\\claude-code\\cli.js";

// claudeCommand finds npm\claude.cmd through PATH and turns its text into a program, node, and one
// leading argument, the script. The forward-slash shim must yield the same script string as the
// backslash ones.
TEST(WindowsClaudeCommand, ShimRunsNodeOnItsScriptDirectly) {
  const Scratch root;
  const std::string script = root.write("npm/node_modules/@anthropic-ai/claude-code/cli.js", "");
  const std::string nodeOnPath = root.write("nodejs/node.exe");
  struct Case {
    std::string name;
    std::string shim;
    bool nodeBeside;  // a node.exe next to the shim, which wins over the one on PATH
  };
  const std::vector<Case> cases = {
      {"current layout", currentShim(cli), false},
      {"current layout, node beside", currentShim(cli), true},
      {"older layout", olderShim(cli), false},
      {"older layout, node beside", olderShim(cli), true},
      {"forward slashes", currentShim("node_modules/@anthropic-ai/claude-code/cli.js"), false},
      {"unix line ends",
       "@ECHO off\nSETLOCAL\nSET \"_prog=node\"\n\"%_prog%\" \"%dp0%\\" + std::string(cli) + "\" %*\n",
       false},
  };
  for (const Case& c : cases) {
    const std::string shim = root.write("npm/claude.cmd", c.shim);
    const std::string beside = root.file("npm/node.exe");
    // The cases share one folder, so a node.exe left by the case before has to go, or "older
    // layout" would find the one written for "current layout, node beside". Removing a file that
    // is not there is no error.
    if (c.nodeBeside) {
      root.write("npm/node.exe");
    } else {
      fs::remove(beside);
    }
    const ScopedVariables variables(
        {{L"PATH", root.file("npm") + ";" + root.file("nodejs")}, {L"PATHEXT", std::nullopt}});
    const auto command = claudeCommand();
    ASSERT_TRUE(command) << c.name << ": " << command.error();
    EXPECT_EQ(command->program, c.nodeBeside ? beside : nodeOnPath) << c.name;
    EXPECT_EQ(command->leading, std::vector<std::string>{script}) << c.name;
  }
}

// The real script and a node.exe are in place, so nearly every refusal comes from the shim's text
// alone. Only the last case has an acceptable form and fails because its script does not exist.
TEST(WindowsClaudeCommand, ShimNotUnderstoodIsRefused) {
  const Scratch root;
  root.write("npm/node_modules/@anthropic-ai/claude-code/cli.js", "");
  root.write("npm/node.exe");
  root.write("npm/outside.js", "");
  struct Case {
    std::string shim;
    std::string why;
  };
  const std::string to = std::string(cli);
  // Rows follow the parts of the command line: it must end in a single %*, then a quoted script
  // path must stand right before that, the path must stay below the shim's folder without ".." or
  // variables, and what precedes it must be node and nothing more. Thus "--inspect" between node
  // and script is refused too.
  const std::vector<Case> cases = {
      {"@echo off\r\necho hello\r\n", "no line that ends by passing the arguments on (%*)"},
      {"\"%~dp0\\node.exe\" \"%~dp0\\" + to + "\" %* & echo done\r\n",
       "no line that ends by passing the arguments on (%*)"},
      {"\"%~dp0\\node.exe\" \"%~dp0\\" + to + "\" %* %*\r\n",
       "no line that ends by passing the arguments on (%*)"},
      {"\"%~dp0\\node.exe\" %~dp0\\" + to + " %*\r\n", "the arguments do not follow a quoted script path"},
      {"\"%~dp0\\node.exe\" \"C:\\elsewhere\\cli.js\" %*\r\n",
       "the script it runs is not a plain path inside its folder"},
      {"\"%~dp0\\node.exe\" \"%~dp0\\node_modules\\..\\..\\outside.js\" %*\r\n",
       "the script it runs is not a plain path inside its folder"},
      {"\"%~dp0\\node.exe\" \"%~dp0\\%SCRIPT%\" %*\r\n",
       "the script it runs is not a plain path inside its folder"},
      {"\"%~dp0\\python.exe\" \"%~dp0\\" + to + "\" %*\r\n", "the program it runs is not node"},
      {"cmd /c \"%~dp0\\" + to + "\" %*\r\n", "the program it runs is not node"},
      {"\"%~dp0\\node.exe\" --inspect \"%~dp0\\" + to + "\" %*\r\n", "the program it runs is not node"},
      {"SET \"_prog=%dp0%\\/bin/sh.exe\"\r\n\"%_prog%\" \"%dp0%\\" + to + "\" %*\r\n",
       "the program it runs is not node"},
      {"\"%_prog%\" \"%dp0%\\" + to + "\" %*\r\n", "the program it runs is not node"},  // never set
      {"\"%~dp0\\node.exe\" \"%~dp0\\node_modules\\missing.js\" %*\r\n",
       "the script it runs, " + root.file("npm\\node_modules\\missing.js") + ", is not there"},
  };
  // One guard serves all cases, since only the content of claude.cmd changes between them; each
  // call has to read the file again.
  const ScopedVariables variables({{L"PATH", root.file("npm")}, {L"PATHEXT", std::nullopt}});
  for (const Case& c : cases) {
    const std::string shim = root.write("npm/claude.cmd", c.shim);
    const auto command = claudeCommand();
    ASSERT_FALSE(command) << c.shim << " ran " << command->program;
    EXPECT_EQ(command.error(), "claude: not run, the shim " + shim + " is not understood: " + c.why)
        << c.shim;
  }
}

// Covers what happens after the search, by the kind of file found: an .exe is the program itself,
// a .bat is read like a .cmd, and another extension is refused even though PATHEXT lists it.
TEST(WindowsClaudeCommand, ProgramOrShimOnly) {
  const Scratch root;
  const std::string exe = root.write("exe/claude.exe");
  const std::string script = root.write("js/claude.js", "");
  root.write("bat/claude.bat", olderShim("cli.js"));
  root.write("bat/cli.js", "");
  // A shim whose node is nowhere.
  root.write("lost/claude.cmd", currentShim("cli.js"));
  root.write("lost/cli.js", "");
  struct Case {
    std::string path;
    std::optional<std::string> program;  // none: refused, with `error`
    std::string error;
  };
  // Each PATH is a single folder. In the "lost" row that leaves no node beside the shim or on
  // PATH, so the failed search for node becomes the reason inside the shim's message.
  const std::vector<Case> cases = {
      {root.file("exe"), exe, ""},
      {root.file("bat"), root.file("bat\\node.exe"), ""},
      {root.file("js"), std::nullopt,
       "claude: not run, " + script + " is neither a program (.exe, .com) nor a shim (.cmd, .bat)"},
      {root.file("lost"), std::nullopt,
       "claude: not run, the shim " + root.file("lost\\claude.cmd") +
           " is not understood: node: executable file not found in PATH"},
  };
  // Must exist before the loop: the .bat shim resolves to the node beside it, and PATH offers no
  // other.
  root.write("bat/node.exe");
  for (const Case& c : cases) {
    // .JS is listed so that the search does find claude.js; without it the row would end in "not
    // found in PATH" and the check on the file's kind would not be reached.
    const ScopedVariables variables({{L"PATH", c.path}, {L"PATHEXT", ".EXE;.CMD;.BAT;.JS"}});
    const auto command = claudeCommand();
    if (c.program) {
      ASSERT_TRUE(command) << c.path << ": " << command.error();
      EXPECT_EQ(command->program, *c.program);
    } else {
      ASSERT_FALSE(command) << c.path << " ran " << command->program;
      EXPECT_EQ(command.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk
