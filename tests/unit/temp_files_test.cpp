/*
 * Checks how user and group names become ids, and how temporary files are created in and deleted
 * from the directory that TMPDIR names. The file tests work in a private directory below /tmp and
 * set TMPDIR afresh where a case needs another value. Checks that depend on ownership or
 * permissions need root, since they give files away or run a step as another user through runAs.
 * Such a step returns its outcome as one string, which the test then compares or matches.
 */
#include "base/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "support/run_as.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

// An empty group name yields the user's own group, while a given one replaces it: "nobody" with
// "root" keeps nobody's uid and gets gid 0.
TEST(GetUserIds, ResolvesUsersAndGroups) {
  const Ids nobody = nobodyIds();
  const struct {
    std::string user, group;
    uint32_t uid, gid;
  } cases[] = {
      {"root", "", 0, 0},
      {"nobody", "", nobody.uid, nobody.gid},
      {"nobody", "root", nobody.uid, 0},
  };
  for (const auto& c : cases) {
    // Starting from 77 rather than 0 makes an expected 0 prove that the call stored it.
    uint32_t uid = 77, gid = 77;
    const Error err = GetUserIds(c.user, c.group, uid, gid);
    EXPECT_FALSE(err) << c.user << "/" << c.group << ": " << err.text();
    EXPECT_EQ(uid, c.uid) << c.user << "/" << c.group;
    EXPECT_EQ(gid, c.gid) << c.user << "/" << c.group;
  }
}

// A failed lookup still overwrites both ids. An unknown user leaves 0 and 0; an unknown group
// keeps the uid already found and leaves gid 0.
TEST(GetUserIds, NamesTheUnknownUserOrGroup) {
  const Ids nobody = nobodyIds();
  const struct {
    std::string user, group, message;
    uint32_t uid;
  } cases[] = {
      {"no-such-user-qv", "", "user: unknown user no-such-user-qv", 0},
      {"no-such-user-qv", "root", "user: unknown user no-such-user-qv", 0},
      {"nobody", "no-such-group-qv", "group: unknown group no-such-group-qv", nobody.uid},
  };
  for (const auto& c : cases) {
    uint32_t uid = 77, gid = 77;
    const Error err = GetUserIds(c.user, c.group, uid, gid);
    ASSERT_TRUE(err) << c.user << "/" << c.group;
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(uid, c.uid) << c.user << "/" << c.group;
    EXPECT_EQ(gid, 0u) << c.user << "/" << c.group;
  }
}

TEST(CurrentUserName, NamesTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other ids";
  // Folds the name or the error into one string, so both outcomes can be compared in the same way.
  const auto nameAs = [](Ids ids) {
    return runAs(ids, [] {
      std::string name;
      const Error err = currentUserName(name);
      return err ? "error: " + err.text() : name;
    });
  };
  EXPECT_EQ(nameAs({0, 0}), "root");
  EXPECT_EQ(nameAs(nobodyIds()), "nobody");
  // Relies on the system having no account with uid 54321.
  EXPECT_EQ(nameAs({54321, 54321}), "error: user: unknown userid 54321");
}

// The fixtures' directories lie in /tmp, the system's temporary directory when TMPDIR is unset.
class CreateTempByDataTest : public TmpdirTest {
 protected:
  // The explicit parent keeps dir_ below /tmp even when the test run itself starts with another
  // TMPDIR.
  CreateTempByDataTest() : TmpdirTest("quorvelin-test-", "/tmp") {}
};

TEST_F(CreateTempByDataTest, WritesTheDataWithTheGivenModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const Ids nobody = nobodyIds();
  // A restrictive mask must not cut the mode asked for, nor a lax one widen the first 0600.
  const struct {
    mode_t mode, umask;
    Ids owner;
  } cases[] = {
      {0600, 0, nobody},
      {0644, 077, nobody},
      {0640, 022, {0, 0}},
  };
  for (const auto& c : cases) {
    // The mask belongs to the whole process, so it is put back right after the call, before a
    // failing ASSERT can leave the test. With mode 0644 under mask 077, a mode given only at
    // creation would end as 0600.
    const mode_t oldMask = ::umask(c.umask);
    std::string path;
    const Error err =
        CreateTempByData("key & <pem>\n", c.mode, c.owner.uid, c.owner.gid, "quorvelin-", path);
    ::umask(oldMask);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(std::regex_match(path, std::regex(dir_ + "/quorvelin-[0-9]+"))) << path;
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // 07777 also takes in the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(info.st_mode & 07777, c.mode) << std::oct << c.mode;
    EXPECT_EQ(info.st_uid, c.owner.uid);
    EXPECT_EQ(info.st_gid, c.owner.gid);
    EXPECT_EQ(readFile(path), "key & <pem>\n");
  }
}

// A trailing slash in TMPDIR must not show up doubled in the path, and an unset or empty TMPDIR
// both mean /tmp.
TEST_F(CreateTempByDataTest, NamesTheFileFromTheDirectoryAndPrefix) {
  const struct {
    std::optional<std::string> tmpdir;
    std::string prefix, pattern;
  } cases[] = {
      {dir_, "quorvelin-", dir_ + "/quorvelin-[0-9]+"},
      {dir_ + "/", "quorvelin-", dir_ + "/quorvelin-[0-9]+"},
      {dir_, "other.", dir_ + "/other\\.[0-9]+"},
      {std::nullopt, "quorvelin-test-", "/tmp/quorvelin-test-[0-9]+"},
      {"", "quorvelin-test-", "/tmp/quorvelin-test-[0-9]+"},
  };
  for (const auto& c : cases) {
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    std::string path;
    const Error err = CreateTempByData("x", 0600, ::getuid(), ::getgid(), c.prefix, path);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(std::regex_match(path, std::regex(c.pattern))) << path;
    // The file is removed after this check because the last two cases create theirs directly in
    // /tmp, outside the directory the fixture clears.
    EXPECT_EQ(readFile(path), "x");
    ::unlink(path.c_str());
  }
}

// Both files are read only after the second was made, so a second call that reused or emptied the
// first file would show.
TEST_F(CreateTempByDataTest, EachFileIsNew) {
  std::string first, second;
  ASSERT_FALSE(CreateTempByData("one", 0600, ::getuid(), ::getgid(), "quorvelin-", first));
  ASSERT_FALSE(CreateTempByData("two", 0600, ::getuid(), ::getgid(), "quorvelin-", second));
  EXPECT_NE(first, second);
  EXPECT_EQ(readFile(first), "one");
  EXPECT_EQ(readFile(second), "two");
}

TEST_F(CreateTempByDataTest, ADirectoryThatCannotTakeTheFileGivesNoPath) {
  {
    ScopedEnv tmpdir("TMPDIR", at("missing"));
    // A value left from before must be cleared when no file was made, so that a caller cannot take
    // it for a new file.
    std::string path = "stale";
    const Error err = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "quorvelin-", path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.notExist());
    EXPECT_TRUE(std::regex_match(err.text(), std::regex("open " + at("missing") +
                                                        "/quorvelin-[0-9]+: no such file or "
                                                        "directory")))
        << err.text();
    EXPECT_EQ(path, "");
  }
  // A plain return rather than a skip: the part above has already run and counts without root.
  if (::geteuid() != 0) return;
  // Root passes any permission check; an ordinary user meets the read-only directory.
  ::chmod(dir_.c_str(), 0755);
  // Mode 0755 lets nobody enter the directory but not create files in it.
  const Ids nobody = nobodyIds();
  const std::string result = runAs(nobody, [&] {
    std::string path = "stale";
    const Error err = CreateTempByData("x", 0600, nobody.uid, nobody.gid, "quorvelin-", path);
    return err.text() + "|" + path;
  });
  // The match covers the whole string and the pattern ends at the bar, so the path after it must
  // be empty.
  EXPECT_TRUE(std::regex_match(
      result, std::regex("open " + dir_ + "/quorvelin-[0-9]+: permission denied\\|")))
      << result;
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Once the file exists, a failing later step returns its error together with the path, and the
// file stays on disk with what was written so far.
TEST_F(CreateTempByDataTest, ALaterFailureStillGivesThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other ids";
  ::chmod(dir_.c_str(), 0777);
  const Ids nobody = nobodyIds();
  // limit runs inside runAs, as the other user and before the file is created, so a case can
  // restrict just that call.
  const auto createAs = [&](Ids owner, const std::function<void()>& limit) {
    return runAs(nobody, [&] {
      limit();
      std::string path;
      const Error err = CreateTempByData("0123456789", 0600, owner.uid, owner.gid, "q-", path);
      return err.text() + "|" + path;
    });
  };

  // An ordinary user cannot give the file away.
  const std::string chownResult = createAs({0, 0}, [] {});
  std::smatch match;
  ASSERT_TRUE(std::regex_match(chownResult, match,
                               std::regex("chown (.*): operation not permitted\\|(.*)")))
      << chownResult;
  // The path named in the error and the one handed back must be the same file.
  EXPECT_EQ(match[1], match[2]);
  // The full content is there although chown failed, so the data is written before the owner is
  // changed.
  EXPECT_EQ(readFile(match[2]), "0123456789");

  // A file size limit makes the write fail part way.
  const std::string writeResult = createAs(nobody, [] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Of the 10 bytes, 4 fit under the limit; writing the rest fails with "file too large".
    // SIGXFSZ is ignored above because by default it would end the process before the error could
    // be returned.
    const struct rlimit limit = {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  ASSERT_TRUE(std::regex_match(writeResult, match, std::regex("write (.*): file too large\\|(.*)")))
      << writeResult;
  EXPECT_EQ(match[1], match[2]);
  EXPECT_EQ(readFile(match[2]), "0123");
}

// Gives each test three sibling directories with a file in each: tmp, which most cases use as
// TMPDIR, outside, and tmpfoo, whose name merely begins like tmp. TMPDIR itself is left to the
// tests.
class DeleteTempFilesTest : public PrivateDirTest {
 protected:
  DeleteTempFilesTest() : PrivateDirTest("quorvelin-test-", "/tmp") {}

  void SetUp() override {
    // The base class makes dir_, which at() builds on, so nothing may be created if that step
    // failed.
    ASSERT_NO_FATAL_FAILURE(PrivateDirTest::SetUp());
    for (const char* sub : {"tmp", "outside", "tmpfoo"}) {
      fs::create_directory(at(sub));
      writeFile(at(sub) + "/file", "x");
    }
  }
};

// Paths are compared after their dot elements are resolved and by whole components:
// tmp/./sub/../file counts as tmp/file although tmp/sub does not exist, while tmpfoo/file is not
// inside tmp.
TEST_F(DeleteTempFilesTest, RemovesOnlyPathsInsideTheTemporaryDirectory) {
  const struct {
    const char* what;
    std::string tmpdir, path, file;
    bool removed;
  } cases[] = {
      {"a file inside", at("tmp"), at("tmp/file"), at("tmp/file"), true},
      {"trailing slashes", at("tmp") + "///", at("tmp/file"), at("tmp/file"), true},
      {"dot elements that stay inside", at("tmp"), at("tmp/./sub/../file"), at("tmp/file"), true},
      {"a file outside", at("tmp"), at("outside/file"), at("outside/file"), false},
      {"a climb out of the directory", at("tmp"), at("tmp/../outside/file"), at("outside/file"),
       false},
      {"the same leading text", at("tmp"), at("tmpfoo/file"), at("tmpfoo/file"), false},
  };
  for (const auto& c : cases) {
    // Puts the file back, since an earlier case may have removed it.
    writeFile(c.file, "x");
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const Error err = DeleteTempFiles(c.path);
    // A path outside is left alone without an error, so only the file's existence tells the two
    // outcomes apart.
    EXPECT_FALSE(err) << c.what << ": " << err.text();
    EXPECT_EQ(!fs::exists(c.file), c.removed) << c.what;
  }
}

TEST_F(DeleteTempFilesTest, ALinkInsideDoesNotLeadTheRemovalOut) {
  // TMPDIR/link/../file would reach outside/file through the link; the path is judged and
  // removed by its text, where it names TMPDIR/file.
  fs::create_directory(at("outside/sub"));
  // The link's target lies one level below outside, so following the link and then ".." would end
  // in outside.
  fs::create_directory_symlink(at("outside/sub"), at("tmp/link"));
  ::unlink(at("tmp/file").c_str());
  ScopedEnv tmpdir("TMPDIR", at("tmp"));
  const Error err = DeleteTempFiles(at("tmp/link/../file"));
  // tmp/file was unlinked beforehand, so "not exist" shows that the removal aimed there and not at
  // outside/file.
  EXPECT_TRUE(err.notExist()) << err.text();
  EXPECT_TRUE(fs::exists(at("outside/file")));
}

TEST_F(DeleteTempFilesTest, ReportsAFailedRemoval) {
  ScopedEnv tmpdir("TMPDIR", at("tmp"));
  const Error err = DeleteTempFiles(at("tmp/missing"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.notExist());
  EXPECT_EQ(err.text(), "remove " + at("tmp/missing") + ": no such file or directory");

  // An empty directory inside TMPDIR is removed just like a file.
  fs::create_directory(at("tmp/empty"));
  EXPECT_FALSE(DeleteTempFiles(at("tmp/empty")));
  EXPECT_FALSE(fs::exists(at("tmp/empty")));
}

TEST_F(DeleteTempFilesTest, ARelativeDirectoryCountsFromTheWorkingDirectory) {
  // The working directory is shared by the whole process and must be restored before the fixture
  // removes dir_. The checks in between are EXPECTs, which do not return early and skip that.
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  {
    ScopedEnv tmpdir("TMPDIR", "./tmp/");
    EXPECT_FALSE(DeleteTempFiles("tmp/file"));
    EXPECT_FALSE(fs::exists(at("tmp/file")));
    writeFile(at("tmp/file"), "x");
    // An absolute path must also match the relative TMPDIR, so both sides are brought to one form
    // before they are compared.
    EXPECT_FALSE(DeleteTempFiles(at("tmp/file")));
    EXPECT_FALSE(fs::exists(at("tmp/file")));
    EXPECT_FALSE(DeleteTempFiles("outside/file"));
    EXPECT_TRUE(fs::exists(at("outside/file")));
  }
  fs::current_path(saved);
}

// With TMPDIR unset or empty, outside/file counts as inside because all of /tmp does.
TEST_F(DeleteTempFilesTest, WithoutTmpdirTheSystemDirectoryCounts) {
  // The fixture's directory lies in /tmp.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv tmpdir("TMPDIR", value);
    EXPECT_FALSE(DeleteTempFiles(at("outside/file")));
    EXPECT_FALSE(fs::exists(at("outside/file")));
    // Restores the file for the next value of the loop.
    writeFile(at("outside/file"), "x");
  }
}

}  // namespace
}  // namespace quorvelin
