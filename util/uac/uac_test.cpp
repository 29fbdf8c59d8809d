#include "util/uac/uac.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/utils/file.hpp"
#include "testing/testing.hpp"
#include "util/uac/clean.hpp"

namespace tray::util::uac {
namespace {

struct Call {
  std::string name;
  Arg arg;
};

// Tables whose actions record their calls and answer with a set outcome.
struct Recorder {
  Actions actions;
  std::vector<Call> calls;

  void Bind(const std::string& name, int kind, Outcome outcome = Outcome::kDone) {
    auto st = actions.BindFuncWithArg(name, kind, [this, name, outcome](const Arg& a, std::span<const std::string>) {
      calls.push_back({name, a});
      return outcome;
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::optional<int> Run(std::vector<std::string> words, bool elevated) {
    return actions.DoAllFuncWithArgs(words, elevated);
  }
};

TEST(Uac, KindsDecideTheTablesAndDuplicatesAreRefused) {
  Recorder r;
  r.Bind("--general", 0);
  r.Bind("--one", 1);
  r.Bind("--elevated", 2);
  ASSERT_TRUE(r.actions.BindFuncWithArg("--nowhere", 3, {}));
  EXPECT_TRUE(r.actions.BoundInUac("--general"));
  EXPECT_TRUE(r.actions.BoundInUac("--one"));
  EXPECT_TRUE(r.actions.BoundInUac("--elevated"));
  EXPECT_FALSE(r.actions.BoundInUac("--nowhere"));

  auto dup = r.actions.BindFuncWithArg("--elevated", 2, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "[uac] a doFunc has been bound in uac funcs with the same arg [--elevated]");

  // Unelevated: only the general table answers.
  EXPECT_EQ(r.Run({"--general=1", "--elevated=1", "--one=1", "--nowhere=1"}, false), 0);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].name, "--general");
  EXPECT_EQ(r.calls[1].name, "--one");
}

TEST(Uac, WordHandling) {
  Recorder r;
  r.Bind("--protocol", 0, Outcome::kNotDone);
  r.Bind("--elevated", 2);

  // A value after "=" is cleaned; the next word is the tack value but is examined in its turn.
  EXPECT_EQ(r.Run({"--protocol= \"vorla://x\" ", "--protocol", "  \\\"q\\\"  "}, true), std::nullopt);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].arg.EqualValue, "vorla://x");
  EXPECT_EQ(r.calls[0].arg.TackValue, "");
  EXPECT_EQ(r.calls[1].arg.EqualValue, "");
  EXPECT_EQ(r.calls[1].arg.TackValue, "q");

  // A word before a bound name is dropped, so "call call --elevated" still reaches the action,
  // and a link given as a separate word is not the action's value.
  r.calls.clear();
  EXPECT_EQ(r.Run({"call", "call", "--elevated"}, true), 0);
  EXPECT_EQ(r.Run({"call", "--protocol", "vorla://y"}, true), 0);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].name, "--elevated");
  EXPECT_EQ(r.calls[1].name, "--protocol");
  EXPECT_EQ(r.calls[1].arg.EqualValue, "");
  EXPECT_EQ(r.calls[1].arg.TackValue, "vorla://y");

  // Even a bound name is dropped when a bound name (also one written with "=") follows it; a
  // word written with "=" never is.
  r.calls.clear();
  EXPECT_EQ(r.Run({"--protocol", "--elevated", "--protocol=v", "--elevated=", "--elevated"}, true), 0);
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0].arg.EqualValue, "v");
  EXPECT_EQ(r.calls[1].name, "--elevated");
  EXPECT_EQ(r.calls[2].name, "--elevated");
}

TEST(Uac, AFailureStopsTheDispatch) {
  Recorder r;
  r.Bind("--a", 0, Outcome::kDone);
  r.Bind("--fail", 0, Outcome::kFailed);
  r.Bind("--b", 0, Outcome::kDone);
  EXPECT_EQ(r.Run({"--a=1", "--fail=1", "--b=1"}, false), 1);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_TRUE(r.actions.ActionDone());
}

TEST(Uac, BuiltInActionsNeedNoPrivilegeHere) {
  EXPECT_FALSE(NeedsPrivilege("--uac-protocol-enable"));
  EXPECT_FALSE(NeedsPrivilege("--uac-loopback-disable"));
  EXPECT_TRUE(NeedsPrivilege("--something-else"));
  // So an unelevated process runs them from the elevated table.
  Recorder r;
  r.Bind("--uac-loopback-enable", 2);
  EXPECT_EQ(r.Run({"call", "--uac-loopback-enable"}, false), 0);
  EXPECT_EQ(r.calls.size(), 1u);
}

TEST(Uac, CleanValue) {
  EXPECT_EQ(CleanValue(""), "");
  EXPECT_EQ(CleanValue("\""), "");
  EXPECT_EQ(CleanValue(" \"a\" "), "a");
  EXPECT_EQ(CleanValue("\"x \\\"y\\\" z\""), "x \"y\" z");
  EXPECT_EQ(CleanValue("abc\""), "abc\"");
}

}  // namespace
}  // namespace tray::util::uac

namespace tray::util::uac {
namespace {

// A stand-in pkexec on the search path that records its words and ends with the given code.
class FakePkexec {
 public:
  explicit FakePkexec(int code) {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    std::ofstream(dir_.Join("pkexec")) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_.Join("words") << "\nexit "
                                       << code << "\n";
    std::filesystem::permissions(dir_.Join("pkexec"), std::filesystem::perms::owner_all);
    ::setenv("PATH", dir_.Path().c_str(), 1);
  }
  ~FakePkexec() { ::setenv("PATH", old_.c_str(), 1); }
  std::string Words() const { return core::common::utils::ReadFile(dir_.Join("words")).value_or(""); }

 private:
  testing_support::TempDir dir_;
  std::string old_;
};

TEST(Elevate, ThePromptsOutcomeIsTheResult) {
  const std::vector<std::string> words{"call", "--tun=a b"};
  {
    FakePkexec pk(0);
    auto st = RunAsElevate("/opt/vorla tiko/vorla-tiko", words);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(pk.Words(), "/opt/vorla tiko/vorla-tiko\ncall\n--tun=a b\n");
  }
  for (int dismissedOrRefused : {126, 127}) {
    FakePkexec pk(dismissedOrRefused);
    auto st = RunAsElevate("/opt/v", words);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == ErrCancelled) << st.error().Message();
  }
  {
    FakePkexec pk(3);
    auto st = RunAsElevate("/opt/v", words);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error() == ErrCancelled);
    EXPECT_EQ(st.error().Message(), "/opt/v ended with exit code 3");
  }
  testing_support::TempDir empty;
  const char* p = std::getenv("PATH");
  std::string old = p ? p : "";
  ::setenv("PATH", empty.Path().c_str(), 1);
  auto st = RunAsElevate("/opt/v", words);
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("pkexec"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace tray::util::uac
