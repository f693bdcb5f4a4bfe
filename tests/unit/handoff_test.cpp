#include "process/handoff.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/locations.h"
#include "base/options.h"
#include "process/procattr.h"
#include "support/run_as.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

// A private directory, open to every user, that is also TMPDIR; the option values and the
// program name are restored afterwards.
class HandOffTest : public TmpdirTest {
 protected:
  HandOffTest() : TmpdirTest("quorvelin-test-", "/tmp") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TmpdirTest::SetUp());
    ::chmod(dir_.c_str(), 0777);
    savedProgramName_ = programName;
  }
  void TearDown() override {
    programName = savedProgramName_;
    optMono = false;
    optShowPid = false;
    TmpdirTest::TearDown();
  }

  // The hand-off files left in TMPDIR.
  std::vector<std::string> handOffFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("quorvelin-")) names.push_back(name);
    }
    return names;
  }

  std::string savedProgramName_;
};

Config smallConfig() {
  Config config;
  config.User = "nobody";
  Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = 8443;
  CertKeyPair pair;
  pair.CertFile = "a.crt";
  pair.KeyPem = "<k&y>";
  pair.Passphrase = "p\"w";
  tunnel.Listen.Certs.push_back(pair);
  tunnel.Connect.Addr = "backend";
  tunnel.Connect.Port = 80;
  tunnel.Connect.Timeout = 5;
  tunnel.Connect.ConnectTLS = true;
  tunnel.Connect.CACerts.present = true;
  tunnel.Connect.CADatas.push_back(CertItem{"", "x"});
  config.Tunnels.push_back(tunnel);
  return config;
}

TEST(HandOffText, WritesEveryFieldIndentedByOneSpace) {
  std::string text;
  ASSERT_FALSE(handOffText(smallConfig(), text));
  EXPECT_EQ(text, R"({
 "user": "nobody",
 "group": "",
 "tunnels": [
  {
   "listen": {
    "address": "127.0.0.1",
    "port": 8443,
    "certs": [
     {
      "cert": "a.crt",
      "key": "",
      "cert_pem": "",
      "key_pem": "\u003ck\u0026y\u003e",
      "passphrase": "p\"w"
     }
    ],
    "client-auth": "",
    "client-verify": "",
    "ca": null,
    "ca_pem": null,
    "custom": ""
   },
   "connect": {
    "address": "backend",
    "port": 80,
    "timeout": 5,
    "tls": true,
    "server-name": "",
    "certs": null,
    "server-verify": "",
    "ca": [],
    "ca_pem": [
     {
      "cert": "",
      "cert_pem": "x"
     }
    ],
    "custom": ""
   }
  }
 ]
})");
}

TEST(HandOffText, AbsentTunnelsAndInvalidTextStillConvert) {
  Config config;
  config.User =
      "a\xff"
      "b";
  std::string text;
  ASSERT_FALSE(handOffText(config, text));
  EXPECT_EQ(text,
            "{\n \"user\": \"a\xEF\xBF\xBD"
            "b\",\n \"group\": \"\",\n \"tunnels\": null\n}");
}

TEST_F(HandOffTest, TheConfigurationReaderTakesTheTextBackUnchanged) {
  Config awkward = smallConfig();
  // Texts that would look like comments, includes or continued lines at the start or end of a
  // line of their own.
  awkward.Group = "# not a comment";
  awkward.Tunnels[0].Listen.Custom = "// not a comment \\";
  awkward.Tunnels[0].Connect.Custom = "%include \\\n \\";
  awkward.Tunnels[0].Connect.CACerts.push_back(" \\");
  awkward.Tunnels[0].Listen.Certs[0].KeyPem =
      "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
  Config noTunnels;
  noTunnels.User = "root";
  for (const Config& original : {smallConfig(), awkward, noTunnels}) {
    std::string text;
    ASSERT_FALSE(handOffText(original, text));
    writeFile(at("handoff.json"), text);
    Config readBack;
    const Error err = readBack.ReadConfigFile(at("handoff.json"));
    ASSERT_FALSE(err) << err.text() << "\n" << text;
    std::string again;
    ASSERT_FALSE(handOffText(readBack, again));
    EXPECT_EQ(again, text);
  }
}

TEST(DaemonArguments, PassTheDisplaySwitchesOn) {
  const struct {
    bool mono, showPid;
    std::vector<std::string> tail;
  } cases[] = {
      {false, false, {}},
      {true, false, {"--mono"}},
      {false, true, {"--show-pid"}},
      {true, true, {"--mono", "--show-pid"}},
  };
  for (const auto& c : cases) {
    optMono = c.mono;
    optShowPid = c.showPid;
    std::vector<std::string> expected = {"/usr/bin/quorvelin", "--daemon", "--config",
                                         "/tmp/quorvelin-1"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(daemonArguments("/usr/bin/quorvelin", "/tmp/quorvelin-1"), expected);
  }
  optMono = false;
  optShowPid = false;
}

TEST_F(HandOffTest, TheExecutableIsFoundAbsoluteAndClean) {
  fs::create_directory(at("bin"));
  writeFile(at("bin/qv"), "#!/bin/sh\n", 0755);
  const fs::path savedCwd = fs::current_path();
  fs::current_path(dir_);
  const struct {
    std::string name, path, found;
  } found[] = {
      {"qv", dir_ + "/bin", at("bin/qv")},
      {"qv", "/nonexistent:" + dir_ + "//bin/", at("bin/qv")},
      {"./bin/../bin//qv", "", at("bin/qv")},
      {at("bin/./qv"), "", at("bin/qv")},
  };
  for (const auto& c : found) {
    programName = c.name;
    ScopedEnv path("PATH", c.path);
    std::string result;
    const Error err = executablePath(result);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(result, c.found) << c.name;
  }
  const struct {
    std::string name, path, message;
  } missing[] = {
      {"qv", "/nonexistent", "exec: \"qv\": executable file not found in $PATH"},
      {"qv", "bin", "exec: \"qv\": cannot run executable found relative to current directory"},
      {"", dir_ + "/bin", "the program was started without argument 0"},
  };
  for (const auto& c : missing) {
    programName = c.name;
    ScopedEnv path("PATH", c.path);
    std::string result;
    const Error err = executablePath(result);
    EXPECT_EQ(err.text(), c.message) << c.name;
  }
  fs::current_path(savedCwd);
}

TEST_F(HandOffTest, PreparationFillsInTheRunningUser) {
  Config config;
  config.Group = "nogroup";
  const HandOff handOff = prepareHandOff(config);
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nogroup, nullptr);
  EXPECT_EQ(config.User, ::getpwuid(::getuid())->pw_name);
  EXPECT_EQ(handOff.uid, ::getuid());
  EXPECT_EQ(handOff.gid, nogroup->gr_gid);
  std::string text;
  ASSERT_FALSE(handOffText(config, text));
  EXPECT_EQ(handOff.text, text);
}

TEST_F(HandOffTest, PreparationFailuresEndWithStatusFour) {
  optMono = true;
  Config unknownUser;
  unknownUser.User = "no-such-user-qv";
  EXPECT_EXIT(prepareHandOff(unknownUser), ::testing::ExitedWithCode(4),
              "^ABORTED: Failed to get user no-such-user-qv information\\.\n"
              "         Error: user: unknown user no-such-user-qv\\.\n$");
  Config unknownGroup;
  unknownGroup.User = "nobody";
  unknownGroup.Group = "no-such-group-qv";
  EXPECT_EXIT(prepareHandOff(unknownGroup), ::testing::ExitedWithCode(4),
              "^ABORTED: Failed to get user nobody information\\.\n"
              "         Error: group: unknown group no-such-group-qv\\.\n$");
  if (::geteuid() != 0) return;
  Config noUser;
  EXPECT_EXIT(
      {
        if (becomeUser({54321, 54321})) prepareHandOff(noUser);
      },
      ::testing::ExitedWithCode(4),
      "^ABORTED: Failed to get current user\\.\n         Error: user: unknown userid 54321\\.\n$");
}

// A stand-in for the executable: it records its command line, its ids and the hand-off file.
std::string recordingProgram(const std::string& out) {
  return "#!/bin/sh\n{ echo \"$@\"; id -u; id -g; cat \"$3\"; } > " + out + "\n";
}

TEST_F(HandOffTest, LaunchStartsTheDaemonWithTheHandOffFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand off to another user";
  const Ids nobody = nobodyIds();
  writeFile(at("quorvelin"), recordingProgram(at("out")), 0755);
  optMono = true;
  optShowPid = true;
  const HandOff handOff{nobody.uid, nobody.gid, "{\n \"user\": \"nobody\"\n}"};
  // It ends without a word of serving: the launch reaps it and returns its status.
  EXPECT_EQ(launchDaemon(handOff, DaemonStart{}, at("quorvelin")), 0);

  const std::vector<std::string> files = handOffFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = at(files[0]);
  EXPECT_EQ(readFile(at("out")), "--daemon --config " + path + " --mono --show-pid\n" +
                                     std::to_string(nobody.uid) + "\n" +
                                     std::to_string(nobody.gid) + "\n" + handOff.text);
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, nobody.uid);
  EXPECT_EQ(info.st_gid, nobody.gid);
}

TEST_F(HandOffTest, LaunchFailuresRemoveTheFileAndEndWithStatusFour) {
  optMono = true;
  const HandOff handOff{::getuid(), ::getgid(), "{}"};
  {
    EXPECT_EXIT(launchDaemon(handOff, DaemonStart{}, at("missing-program")),
                ::testing::ExitedWithCode(4),
                "^ABORTED: Failed to start daemon process\\.\n"
                "         Error: fork/exec " +
                    at("missing-program") + ": no such file or directory\\.\n$");
    EXPECT_TRUE(handOffFiles().empty());
  }
  {
    ScopedEnv tmpdir("TMPDIR", at("missing"));
    EXPECT_EXIT(launchDaemon(handOff, DaemonStart{}, at("quorvelin")), ::testing::ExitedWithCode(4),
                "^ABORTED: Failed to create temporary file\\.\n"
                "         Error: open " +
                    at("missing") + "/quorvelin-[0-9]+: no such file or directory\\.\n$");
  }
}

TEST_F(HandOffTest, AnOrdinaryUserCannotHandOffToOtherIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  optMono = true;
  const Ids nobody = nobodyIds();
  const gid_t users = ::getgrnam("users")->gr_gid;
  writeFile(at("quorvelin"), recordingProgram(at("out")), 0755);
  // A group the user belongs to may own the file, but only root may run as it.
  EXPECT_EXIT(
      {
        if (becomeUser(nobody, {users}))
          launchDaemon(HandOff{nobody.uid, users, "{}"}, DaemonStart{}, at("quorvelin"));
      },
      ::testing::ExitedWithCode(4),
      "^ABORTED: Failed to start daemon process\\.\n         Error: fork/exec " + at("quorvelin") +
          ": operation not permitted\\.\n$");
  EXPECT_TRUE(handOffFiles().empty());
  // Another user cannot even be given the file.
  EXPECT_EXIT(
      {
        if (becomeUser(nobody)) launchDaemon(HandOff{0, 0, "{}"}, DaemonStart{}, at("quorvelin"));
      },
      ::testing::ExitedWithCode(4),
      "^ABORTED: Failed to create temporary file\\.\n         Error: chown " + dir_ +
          "/quorvelin-[0-9]+: operation not permitted\\.\n$");
  EXPECT_TRUE(handOffFiles().empty());
  EXPECT_FALSE(fs::exists(at("out")));
}

// What a started shell reports about itself: its ids, its groups, its descriptors, where it runs
// and its process group and session, which it leads: a terminal closed behind it must not end it.
constexpr std::string_view kReportScript = R"(
{
  id -u; id -G
  for fd in 0 1 2 "$1"; do if test -e /proc/self/fd/$fd; then echo "fd $fd open"; else echo "fd $fd closed"; fi; done
  pwd; echo "$QUORVELIN_TEST_MARK"
  read -r line < /proc/self/stat; set -- $line; echo "$5 $6"
} > "$0"
)";

TEST_F(HandOffTest, TheStartedProcessRunsUnderTheNewIdsWithTheStandardDescriptorsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give ids away";
  const Ids nobody = nobodyIds();
  // Not close-on-exec, and clear of the standard descriptors even when those are closed.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int inherited = ::fcntl(opened, F_DUPFD, 20);
  ::close(opened);
  ASSERT_GE(inherited, 20);
  // Supplementary groups the started process must not keep.
  std::vector<gid_t> savedGroups(static_cast<size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(savedGroups.size()), savedGroups.data());
  const std::vector<gid_t> rootGroups = {0, 4};
  ASSERT_EQ(::setgroups(rootGroups.size(), rootGroups.data()), 0);
  ScopedEnv mark("QUORVELIN_TEST_MARK", "kept");
  const fs::path savedCwd = fs::current_path();
  fs::current_path(dir_);

  int pid = 0;
  const Error err = startProcess(
      "/bin/sh", {"sh", "-c", std::string(kReportScript), at("out"), std::to_string(inherited)},
      ProcAttr{nobody.uid, nobody.gid}, pid);
  fs::current_path(savedCwd);
  ::setgroups(savedGroups.size(), savedGroups.data());
  ::close(inherited);
  ASSERT_FALSE(err) << err.text();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  std::string standardFds;
  for (int fd = 0; fd <= 2; ++fd) {
    standardFds +=
        "fd " + std::to_string(fd) + (::fcntl(fd, F_GETFD) >= 0 ? " open\n" : " closed\n");
  }
  EXPECT_EQ(readFile(at("out")), std::to_string(nobody.uid) + "\n" + std::to_string(nobody.gid) +
                                     "\n" + standardFds + "fd " + std::to_string(inherited) +
                                     " closed\n" + dir_ + "\nkept\n" + std::to_string(pid) + " " +
                                     std::to_string(pid) + "\n");
}

TEST_F(HandOffTest, AFailedStartIsReportedAsItsError) {
  writeFile(at("plain"), "#!/bin/sh\n", 0644);
  fs::create_directory(at("private"));
  ::chmod(at("private").c_str(), 0700);
  writeFile(at("private/program"), "#!/bin/sh\n", 0755);
  const Ids self{::getuid(), ::getgid()};
  const auto start = [](const std::string& path, Ids ids) {
    int pid = -1;
    const Error err = startProcess(path, {path}, ProcAttr{ids.uid, ids.gid}, pid);
    return err ? err.text() : "started";
  };
  const struct {
    std::string path;
    Ids ids;
    std::string result;
  } cases[] = {
      {"/nonexistent/program", self, "fork/exec /nonexistent/program: no such file or directory"},
      {at("plain"), self, "fork/exec " + at("plain") + ": permission denied"},
      {dir_, self, "fork/exec " + dir_ + ": permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.path, c.ids), c.result);
  if (::geteuid() != 0) return;

  const Ids nobody = nobodyIds();
  // The program is looked for only once the ids have changed.
  EXPECT_EQ(start(at("private/program"), nobody),
            "fork/exec " + at("private/program") + ": permission denied");
  const gid_t users = ::getgrnam("users")->gr_gid;
  const struct {
    Ids ids;
    std::string result;
  } asNobody[] = {
      // An ordinary user keeps its supplementary groups and may start itself.
      {nobody, "started"},
      {{0, 0}, "fork/exec /bin/true: operation not permitted"},
      {{nobody.uid, users}, "fork/exec /bin/true: operation not permitted"},
  };
  for (const auto& c : asNobody) {
    EXPECT_EQ(runAs(nobody, {users},
                    [&] {
                      const std::string result = start("/bin/true", c.ids);
                      ::wait(nullptr);
                      return result;
                    }),
              c.result);
  }
}

}  // namespace
}  // namespace quorvelin
