/*
 * Gives the running executable a second name in a temporary directory, then forks and executes it
 * there to run a single gtest case, with its output going to a file. Start launches the child and
 * Wait reaps it, so calls come in that order. They share pid_, which is positive only while a
 * child is unreaped; the destructor uses it to decide whether to kill.
 */
#include "testing/copied_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

CopiedProgram::CopiedProgram() {
  std::string tmpl = (fs::temp_directory_path() / "vorla-copy-XXXXXX").string();
  // mkdtemp fills in the X characters in place. On failure dir_ stays empty, and the destructor
  // then removes nothing.
  if (::mkdtemp(tmpl.data())) dir_ = tmpl;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  program_ = dir_ + "/" + self.filename().string();
  outFile_ = dir_ + "/.copied-program.out";
  // A symbolic link would not do, since /proc/self/exe in the child would resolve to the original
  // path. Hard links cannot cross file systems, hence the copy as second choice.
  fs::create_hard_link(self, program_, ec);
  if (ec) fs::copy_file(self, program_, fs::copy_options::overwrite_existing, ec);
}

CopiedProgram::~CopiedProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

pid_t CopiedProgram::Start(const std::string& test, const std::vector<std::string>& env, const std::string& workDir) {
  // gtest skips DISABLED_ tests even when the filter names them, unless the last flag is given.
  std::vector<std::string> args = {program_, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  // A given entry replaces the inherited one of its name (the first of a name is the one seen).
  auto given = [&env](std::string_view entry) {
    // With "HOME=/tmp/x" in env, the inherited "HOME=/root" is cut to "HOME", matches and is left
    // out.
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& e : env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    if (!given(*e)) envs.emplace_back(*e);
  }
  envs.emplace_back("VORLA_COPIED_PROGRAM=1");
  for (const auto& e : env) envs.push_back(e);
  // These hold pointers into args and envs, which must stay unchanged until execve. They are built
  // before the fork because a child of a threaded process should not allocate memory.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = workDir.empty() ? dir_ : workDir;
  // O_CLOEXEC closes this descriptor at exec, while the dup2 copies on 1 and 2 stay open. O_TRUNC
  // drops the output of an earlier Start.
  const int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The copy dies with the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  return pid_;
}

CopiedProgram::Outcome CopiedProgram::Wait(std::chrono::milliseconds limit) {
  Outcome r;
  // With no child to wait for, the status stays -1 and the output empty.
  if (pid_ <= 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &st, WNOHANG);
    if (got == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the pid may be reused by another process, so the destructor must not signal it.
  pid_ = -1;
  // A copy killed at the limit by SIGKILL (9) gives 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream in(outFile_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  r.output = text.str();
  return r;
}

CopiedProgram::Outcome CopiedProgram::Run(const std::string& test, const std::vector<std::string>& env,
                                          const std::string& workDir) {
  Start(test, env, workDir);
  return Wait();
}

bool InCopiedProgram() {
  const char* v = std::getenv("VORLA_COPIED_PROGRAM");
  return v && std::string(v) == "1";
}

}  // namespace testing_support
