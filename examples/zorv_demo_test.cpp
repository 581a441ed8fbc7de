// The demo, run as a program: what it prints for hostile files, names and options.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// The status is the demo's exit code, or -1 when popen failed or the demo did not exit normally.
struct Outcome {
  int status;
  std::string out;  // standard output and standard error together
};

// Wraps the argument in single quotes for the shell, and each embedded quote becomes '\'' (close,
// escaped quote, reopen): it's gives 'it'\''s'. Spaces, control bytes and quotes in the test
// arguments then reach the demo as a single argument each.
std::string quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The demo program, which the build puts beside this test program.
std::string demo_binary() {
  // /proc/self/exe names this test binary, so the demo is found in the same folder whatever the
  // working directory is.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "zorv_demo").string();
}

// The prefix goes before the quoted binary unquoted, so it must end with a space. 2>&1 merges
// standard error into the pipe, so warnings and errors land in out. The loop reads until fread
// returns 0.
Outcome run_demo(const std::vector<std::string>& args, const std::string& prefix = "") {
  std::string command = prefix + quote(demo_binary());
  for (const auto& arg : args) command += " " + quote(arg);
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // pclose gives a wait status; a demo killed by a signal has no exit code and is reported as -1.
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make each test's folder distinct between tests and between
    // concurrent runs; remove_all clears anything left by an earlier run with the same name.
    root = fs::temp_directory_path() / ("zorv_demo_cli_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are added back first because the permission test leaves folders with no rights,
    // which remove_all could not enter; the error_code overloads keep teardown from throwing.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  void write(const fs::path& name, const std::string& text) {
    // Binary mode writes the bytes exactly, including control bytes and invalid UTF-8.
    std::ofstream(root / name, std::ios::binary) << text;
  }

  fs::path root;
};

TEST_F(DemoTest, EscapesControlCharactersFromFilesNamesAndTheQuestion) {
  write("evil\x1b[2Jname.txt", "The warranty \x1b]0;owned\x07 lasts\x9b two years \xe2\x80\xae reversed.\n");
  auto outcome = run_demo({"warranty\x1b[31m?", "--dir", root.string(), "--retriever", "fulltext"});
  ASSERT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_THAT(outcome.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("\x07")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("\xe2\x80\xae")));
  EXPECT_THAT(outcome.out, HasSubstr("evil\\x1b[2Jname.txt"));
  EXPECT_THAT(outcome.out,
              HasSubstr("The warranty \\x1b]0;owned\\x07 lasts\\x9b two years \\u202e reversed."));
  EXPECT_THAT(outcome.out, HasSubstr("results for \"warranty\\x1b[31m?\""));
}

TEST_F(DemoTest, SaysWhyAFolderCannotBeSearched) {
  auto missing = run_demo({"question", "--dir", (root / "missing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out,
              HasSubstr("error: cannot open " + (root / "missing").string() + ": no such file or directory"));

  // Two links that point at each other make opening loop_a fail with the system's symbolic-link
  // loop error.
  fs::create_symlink(root / "loop_b", root / "loop_a");
  fs::create_symlink(root / "loop_a", root / "loop_b");
  auto loop = run_demo({"question", "--dir", (root / "loop_a").string()});
  EXPECT_EQ(loop.status, 1);
  EXPECT_THAT(loop.out, HasSubstr(": too many levels of symbolic links"));

  write("plain.txt", "text");
  // A regular file given as --dir gets its own message rather than the open error.
  auto file = run_demo({"question", "--dir", (root / "plain.txt").string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_THAT(file.out, HasSubstr("error: not a directory: " + (root / "plain.txt").string()));
}

TEST_F(DemoTest, ChecksOptionsBeforeReadingAnything) {
  // A folder that would fail if it were read: options are refused first.
  auto stray = run_demo({"question", "--dir", (root / "missing").string(), "--weights", "0.3,0.7"});
  // Misused options exit with 2, while a bad --weights value exits with 1; neither message
  // mentions the missing folder, which shows it was never opened.
  EXPECT_EQ(stray.status, 2);
  EXPECT_THAT(stray.out, HasSubstr("error: --weights applies only to --retriever ensemble"));
  EXPECT_THAT(stray.out, Not(HasSubstr("missing")));

  auto bad = run_demo(
      {"question", "--dir", (root / "missing").string(), "--retriever", "ensemble", "--weights", "-1,2"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, HasSubstr("error: All weights must be positive numbers."));
  EXPECT_THAT(bad.out, Not(HasSubstr("missing")));

  // A malformed PII pair is refused by position: the entity it holds never reaches the message.
  write("p.txt", "Alice Brown signed the lease.");
  // The second --pii has no '=', so the error names it by position 2 and leaves the entity text
  // out.
  auto pii = run_demo({"lease", "--dir", root.string(), "--pii", "Alice Brown=<P1>", "--pii", "Carol Smith"});
  EXPECT_EQ(pii.status, 1) << pii.out;
  EXPECT_THAT(pii.out, HasSubstr("--pii takes ENTITY=TOKEN; argument 2 is not of that form"));
  EXPECT_THAT(pii.out, Not(HasSubstr("Carol")));

  write("a.txt", "Ensembles fuse rankings.");
  // Valid ensemble weights run to completion and list the matching file.
  auto good =
      run_demo({"rankings", "--dir", root.string(), "--retriever", "ensemble", "--weights", "0.3,0.7"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_THAT(good.out, HasSubstr("a.txt"));
}

TEST_F(DemoTest, WarnsAboutUnreadableFilesAndFolders) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to run as an unprivileged user";
  write("readable.txt", "The readable file talks about gardens.");
  write("secret.txt", "Nobody may read this.");
  fs::create_directories(root / "closed");
  write("closed/inner.txt", "Hidden.");
  // Opening root to everyone lets the unprivileged user list it; secret.txt and closed get no
  // rights at all, and readable.txt is readable by others.
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "readable.txt", fs::perms::owner_all | fs::perms::others_read);
  fs::permissions(root / "secret.txt", fs::perms::none);
  fs::permissions(root / "closed", fs::perms::none);
  // Run as an ordinary user: the owner's rights do not apply to it.
  auto outcome = run_demo({"gardens", "--dir", root.string()},
                          "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ");
  // When setpriv itself fails, for example without the privilege to change user, its "setpriv:"
  // message makes the test skip instead of fail.
  if (outcome.out.find("setpriv:") != std::string::npos) GTEST_SKIP() << outcome.out;
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_THAT(outcome.out,
              HasSubstr("warning: skipped " + (root / "secret.txt").string() + ": permission denied"));
  EXPECT_THAT(outcome.out,
              HasSubstr("warning: skipped " + (root / "closed").string() + ": permission denied"));
  EXPECT_THAT(outcome.out, HasSubstr("readable.txt"));
}

}  // namespace
