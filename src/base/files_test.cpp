/*
 * Exercises the file helpers on real files in temporary directories, above all those that resolve
 * a relative path beneath a root and must not pass through symbolic links or `..`. The fixture
 * builds a tree full of links with a neighbouring directory outside the root, opens the root, and
 * lets each body act through that descriptor or through the root's path. Its bool parameter
 * selects the resolver, so a body runs once with the walk forced and once without. A derived
 * fixture adds a switch for the rename method. Both switches outlive a single test, so TearDown
 * puts them back. The plain TEST cases cover helpers that take an ordinary path.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testing.h"

namespace corvaneld::base {
namespace {

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::ScopedUmask;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// Uses lstat, so a link reports its own mode, not its target's. The mask drops the file type bits
// and keeps the permission, setuid, setgid and sticky bits. On failure it returns 07777, a mode
// none of the tests expects, so a missing file shows up as a mismatch.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Keeps the order ListDir returned, which the comparisons depend on. A failed listing is recorded
// with EXPECT, which does not stop the caller, and gives an empty vector; a test that expects an
// empty directory therefore still fails if the listing itself failed.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto list = ListDir(dir);
  EXPECT_TRUE(list.ok()) << list.error().text();
  if (list.ok()) {
    for (const auto& e : *list) names.push_back(e.name);
  }
  return names;
}

// A repository-like tree with the traps a path beneath a root can meet:
//   <tmp>/outside/secret            a file the root must never reach
//   <tmp>/root/a/b/file.txt         "hello"
//   <tmp>/root/a/link_file    ->    b/file.txt       (link as the last element)
//   <tmp>/root/link_dir       ->    a                (link in the middle)
//   <tmp>/root/escape         ->    ../outside       (link out of the root)
//   <tmp>/root/abs            ->    <tmp>/outside    (absolute link)
//   <tmp>/root/fifo                 a named pipe nobody writes
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  // The resolver is chosen before OpenRoot and before any helper under test runs, so the whole
  // test uses one resolver. Every ASSERT here matters: after a fatal failure in SetUp googletest
  // skips the test body, so no test runs against a half-built tree or an unset root_fd_.
  void SetUp() override {
    ForceBeneathWalkForTesting(GetParam());
    root_ = tmp_.Join("root");
    outside_ = tmp_.Join("outside");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    WriteTestFile(outside_ + "/secret", "secret");
    ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/a/b").c_str(), 0755), 0);
    WriteTestFile(root_ + "/a/b/file.txt", "hello");
    ASSERT_EQ(symlink("b/file.txt", (root_ + "/a/link_file").c_str()), 0);
    ASSERT_EQ(symlink("a", (root_ + "/link_dir").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (root_ + "/escape").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/abs").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    // Opened last, once the tree is complete. The tests go on adding files by full path under
    // root_ and reach them through this descriptor, since both name the same directory.
    auto fd = OpenRoot(root_);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    root_fd_ = std::move(fd).value();
  }
  // Runs even when SetUp or the body failed, so a forced walk does not leak into the tests that
  // follow in the same process.
  void TearDown() override { ForceBeneathWalkForTesting(false); }

  // Declared before root_fd_ and so destroyed after it: the descriptor goes first, then the
  // directory it refers to.
  TempDir tmp_;
  std::string root_;
  std::string outside_;
  UniqueFd root_fd_;
};

TEST_P(BeneathTest, ReadRefusesLinksEscapesAndNonRegularFiles) {
  struct Case {
    const char* rel;
    int errnum;  // 0: reads "hello"
  };
  // Links give ELOOP wherever they stand in the path, even when the target lies inside the root,
  // as with link_dir. A `..` or a leading slash gives EXDEV, and `..` is refused even when the
  // path would stay inside: a/../a/b/file.txt names the "hello" file and still fails. Single dots
  // and doubled slashes are harmless, so ./a//b/file.txt reads normally.
  const Case cases[] = {
      {"a/b/file.txt", 0},
      {"./a//b/file.txt", 0},
      {"a/link_file", ELOOP},
      {"link_dir/b/file.txt", ELOOP},
      {"escape/secret", ELOOP},
      {"abs/secret", ELOOP},
      {"../outside/secret", EXDEV},
      {"a/../a/b/file.txt", EXDEV},
      {"a/b/..", EXDEV},
      {"/etc/hostname", EXDEV},
      {"a/missing", ENOENT},
      {"a/b/file.txt/x", ENOTDIR},
      {"a", EISDIR},
      {"fifo", EINVAL},  // refused at once: the open never waits for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // The cap of 1024 is far above the 5 bytes of "hello", so a failure here comes from the path
    // or the kind of file and not from the size.
    auto got = ReadFileBeneath(root_fd_.get(), c.rel, 1024);
    if (c.errnum == 0) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, "hello");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().errnum(), c.errnum) << got.error().text();
      // Only ENOENT counts as "does not exist". ENOTDIR, from a/b/file.txt/x, must not, or a
      // caller would take a file standing in the way for a plain absence.
      EXPECT_EQ(got.error().IsNotExist(), c.errnum == ENOENT);
    }
  }
}

// The explicit lengths carry the NUL into the string: 12 characters of path, the NUL and 4 of
// "junk" make 17. Built from the literal alone, the string would end at the NUL and the test would
// read a valid path. The second check does the same for ReadFile, with 13 characters plus the NUL
// making 14.
TEST_P(BeneathTest, NulByteIsRefusedNotCutShort) {
  // Cut at the NUL the path would name a file that exists.
  auto got = ReadFileBeneath(root_fd_.get(), std::string("a/b/file.txt\0junk", 17), 1024);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().errnum(), EINVAL);
  EXPECT_EQ(ReadFile(root_ + std::string("/a/b/file.txt\0", 14), 1024).error().errnum(), EINVAL);
}

// The overload that takes the root as a path joins it to the relative name in its messages, while
// the descriptor overload can only name the relative part. The verb tells which step failed: a
// missing file fails at "open", whereas a FIFO is rejected under "read", as not a regular file.
TEST_P(BeneathTest, ReadByRootPathNamesTheFullPath) {
  auto got = ReadFileBeneath(root_, "a/missing", 1024);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "open " + root_ + "/a/missing: no such file or directory");
  EXPECT_TRUE(got.error().IsNotExist());
  auto fifo = ReadFileBeneath(root_, "fifo", 1024);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "read " + root_ + "/fifo: not a regular file");
}

// The cap is inclusive. Ten bytes pass with a cap of 10 and fail with 9, and an empty file passes
// even with a cap of 0. A file over the cap is an error, EFBIG, and is not returned cut to size.
TEST_P(BeneathTest, ReadSizeCap) {
  WriteTestFile(root_ + "/ten", "0123456789");
  WriteTestFile(root_ + "/empty", "");
  EXPECT_EQ(ReadFileBeneath(root_fd_.get(), "ten", 10).value(), "0123456789");
  EXPECT_EQ(ReadFileBeneath(root_fd_.get(), "empty", 0).value(), "");
  auto over = ReadFileBeneath(root_fd_.get(), "ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().errnum(), EFBIG);
  EXPECT_EQ(over.error().text(), "read ten: file is larger than 9 bytes");
}

TEST_P(BeneathTest, LstatBeneathNamesWhatIsThereWithoutFollowingLinks) {
  struct Case {
    const char* rel;
    int errnum;
    FileKind kind;
  };
  // Rows that expect an error carry kOther only as filler; the loop compares the kind on success
  // alone. A link as the last element is refused with ELOOP here, whereas plain Lstat describes
  // the link itself.
  const Case cases[] = {
      {"a/b/file.txt", 0, FileKind::kRegular},
      {"a", 0, FileKind::kDirectory},
      {"fifo", 0, FileKind::kFifo},
      {"a/link_file", ELOOP, FileKind::kOther},
      {"link_dir/b", ELOOP, FileKind::kOther},
      {"a/missing", ENOENT, FileKind::kOther},
      {"../outside", EXDEV, FileKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = LstatBeneath(root_fd_.get(), c.rel);
    if (c.errnum == 0) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->kind, c.kind);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().errnum(), c.errnum) << got.error().text();
    }
  }
}

TEST_P(BeneathTest, RewriteInPlaceKeepsTheFileAndRefusesAnother) {
  ASSERT_EQ(chmod((root_ + "/a/b/file.txt").c_str(), 0640), 0);
  // The info comes from the same call as the data and identifies the file that was read. The
  // rewrites below pass it back, so that they can tell whether the name still leads to that file.
  auto read = ReadFileWithInfoBeneath(root_fd_.get(), "a/b/file.txt", 1024);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->data, "hello");
  EXPECT_EQ(read->info.kind, FileKind::kRegular);

  ASSERT_TRUE(RewriteInPlaceBeneath(root_fd_.get(), "a/b/file.txt", "hi", read->info).ok());
  // The new text is shorter than the old one on purpose. Without truncation, writing "hi" over
  // "hello" would leave "hillo".
  EXPECT_EQ(ReadFileBeneath(root_fd_.get(), "a/b/file.txt", 1024).value(), "hi");
  auto after = Lstat(root_ + "/a/b/file.txt").value();
  // An unchanged inode number shows that the file was written in place and not swapped by a
  // rename; the mode 0640 set above survives for the same reason.
  EXPECT_EQ(after.ino, read->info.ino);
  EXPECT_EQ(after.perm, 0640u);

  // Through a link, onto another file, onto a FIFO, or onto a file that is gone: refused, and
  // nothing is created.
  EXPECT_EQ(RewriteInPlaceBeneath(root_fd_.get(), "a/link_file", "x", read->info).error().errnum(),
            ELOOP);
  // A regular file that opens without trouble but is not the one described by read->info. Only the
  // identity check can refuse it, and it must do so before truncating, since the content is
  // compared next.
  WriteTestFile(root_ + "/other", "other");
  EXPECT_EQ(RewriteInPlaceBeneath(root_fd_.get(), "other", "x", read->info).error().errnum(),
            ESTALE);
  EXPECT_EQ(ReadFileBeneath(root_fd_.get(), "other", 1024).value(), "other");
  EXPECT_FALSE(RewriteInPlaceBeneath(root_fd_.get(), "fifo", "x", read->info).ok());
  EXPECT_EQ(RewriteInPlaceBeneath(root_fd_.get(), "gone", "x", read->info).error().errnum(),
            ENOENT);
  EXPECT_FALSE(Exists(root_ + "/gone"));

  // A file with a second name (here outside the root) is refused: the write would land there.
  ASSERT_EQ(link((outside_ + "/secret").c_str(), (root_ + "/a/twin").c_str()), 0);
  // The info is taken from the twin itself, so the identity check has nothing to object to and the
  // link count of 2 is the only ground for refusal.
  auto twin = ReadFileWithInfoBeneath(root_fd_.get(), "a/twin", 1024);
  ASSERT_TRUE(twin.ok());
  EXPECT_EQ(twin->info.nlink, 2u);
  auto refused = RewriteInPlaceBeneath(root_fd_.get(), "a/twin", "x", twin->info);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().errnum(), EMLINK);
  EXPECT_EQ(refused.error().text(), "rewrite a/twin: file has more than one hard link");
  EXPECT_EQ(ReadFile(outside_ + "/secret", 1024).value(), "secret");
}

// Removal takes two calls: RemoveContentsFd empties the directory behind a descriptor and leaves
// the directory in place, then RemoveSameDirBeneath removes the name if it still refers to the
// directory described by info.
TEST_P(BeneathTest, RemovingADirectoryTreeFollowsNoLink) {
  // a/tree holds files, a nested directory, and links to outside and into the root.
  ASSERT_TRUE(MkdirAllBeneath(root_fd_.get(), "a/tree/deep/deeper", 0755).ok());
  WriteTestFile(root_ + "/a/tree/one", "1");
  WriteTestFile(root_ + "/a/tree/deep/deeper/two", "2");
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/a/tree/out").c_str()), 0);
  ASSERT_EQ(symlink("../b", (root_ + "/a/tree/deep/up").c_str()), 0);
  auto tree = OpenBeneath(root_fd_.get(), "a/tree", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(tree.ok());
  // Taken while the directory is still full and accepted after it has been emptied, so the
  // comparison must not rest on anything that emptying changes, such as timestamps or the link
  // count.
  const FileInfo info = StatFd(tree->get(), "a/tree").value();

  // Another directory at the name is not removed.
  ASSERT_TRUE(MkdirAllBeneath(root_fd_.get(), "a/other", 0755).ok());
  EXPECT_EQ(RemoveSameDirBeneath(root_fd_.get(), "a/other", info).error().errnum(), ESTALE);
  // A link as the last element gives ESTALE here and not the ELOOP of the reading calls: whatever
  // holds the name is simply not the directory in info.
  EXPECT_EQ(RemoveSameDirBeneath(root_fd_.get(), "a/link_file", info).error().errnum(), ESTALE);

  ASSERT_TRUE(RemoveContentsFd(tree->get(), "a/tree").ok());
  EXPECT_EQ(Names(root_ + "/a/tree"), std::vector<std::string>{});
  ASSERT_TRUE(RemoveSameDirBeneath(root_fd_.get(), "a/tree", info).ok());
  EXPECT_FALSE(Exists(root_ + "/a/tree"));
  // What the links pointed at is all still there.
  EXPECT_EQ(ReadFile(outside_ + "/secret", 1024).value(), "secret");
  EXPECT_EQ(ReadFile(root_ + "/a/b/file.txt", 1024).value(), "hello");
  EXPECT_TRUE(Exists(root_ + "/a/other"));
}

TEST_P(BeneathTest, OpenBeneathRootItselfAndDirectories) {
  // An empty path and "." both mean the root itself. The trailing slash in "link_dir/" matters
  // because path lookup normally follows a final link when a slash comes after it; beneath the
  // root this must still end in ELOOP.
  for (const char* rel : {"", ".", "a/b/", "link_dir/"}) {
    SCOPED_TRACE(rel);
    auto fd = OpenBeneath(root_fd_.get(), rel, O_RDONLY | O_DIRECTORY);
    if (std::string(rel) == "link_dir/") {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().errnum(), ELOOP);
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    // The flags passed in do not include O_CLOEXEC, so the helper has to add it, or the descriptor
    // would be inherited across exec.
    EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // O_PATH would hand back the link itself; it is refused like any other open.
  auto link = OpenBeneath(root_fd_.get(), "a/link_file", O_PATH);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().errnum(), ELOOP);
}

TEST_P(BeneathTest, CreateExclusive) {
  // With this umask a plain open would turn 0644 into 0600 (0644 & ~077), so the mode check below
  // fails unless the helper sets the mode explicitly.
  ScopedUmask um(077);
  auto fd = CreateExclusiveBeneath(root_fd_.get(), "a/new", 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_EQ(ModeOf(root_ + "/a/new"), 0644);  // the umask does not narrow it
  EXPECT_EQ(write(fd->get(), "x", 1), 1);

  auto again = CreateExclusiveBeneath(root_fd_.get(), "a/new", 0644);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().errnum(), EEXIST);

  // A dangling link at the name is not followed to create its target.
  ASSERT_EQ(symlink("../outside/planted", (root_ + "/dangling").c_str()), 0);
  EXPECT_FALSE(CreateExclusiveBeneath(root_fd_.get(), "dangling", 0600).ok());
  EXPECT_FALSE(Exists(outside_ + "/planted"));
  // link_dir leads to a, which is inside the root, yet creating through it is refused as well.
  EXPECT_FALSE(CreateExclusiveBeneath(root_fd_.get(), "link_dir/new", 0600).ok());
}

TEST_P(BeneathTest, WriteAtomicReplacesWithExactModeAndLeavesNoTemporary) {
  // An umask of 0 lets modes through unchanged, so the 0600 seen below must come from the call
  // itself. The old file is set to 0666 first, to show that its mode is not carried over to the
  // replacement.
  ScopedUmask um(0);
  WriteTestFile(root_ + "/a/b/file.txt", "old");
  ASSERT_EQ(chmod((root_ + "/a/b/file.txt").c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomicBeneath(root_fd_.get(), "a/b/file.txt", "new", 0600).ok());
  EXPECT_EQ(ReadTestFile(root_ + "/a/b/file.txt"), "new");
  EXPECT_EQ(ModeOf(root_ + "/a/b/file.txt"), 0600);
  // The directory holds just the target afterwards, which shows that the temporary file was
  // renamed and not copied and left behind.
  EXPECT_EQ(Names(root_ + "/a/b"), std::vector<std::string>{"file.txt"});

  // Changes the umask while um is still in scope; the guards are destroyed in reverse order, this
  // one first. An umask of 077 would cut 0644 to 0600 if it were applied.
  ScopedUmask narrow(077);
  ASSERT_TRUE(WriteFileAtomicBeneath(root_, "created", "c", 0644).ok());
  EXPECT_EQ(ModeOf(root_ + "/created"), 0644);
}

TEST_P(BeneathTest, WriteAtomicNeverWritesThroughLinks) {
  // A link at the target is replaced, its target left alone.
  ASSERT_EQ(symlink("../outside/secret", (root_ + "/target").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomicBeneath(root_fd_.get(), "target", "mine", 0644).ok());
  EXPECT_FALSE(IsSymlink(root_ + "/target"));
  EXPECT_EQ(ReadTestFile(root_ + "/target"), "mine");
  EXPECT_EQ(ReadTestFile(outside_ + "/secret"), "secret");

  // A stale temporary file that is a link is removed, not written through.
  ASSERT_EQ(symlink("../outside/secret", (root_ + "/out.tmp").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomicBeneath(root_fd_.get(), "out", "data", 0600, "out.tmp").ok());
  EXPECT_EQ(ReadTestFile(root_ + "/out"), "data");
  EXPECT_FALSE(Exists(root_ + "/out.tmp"));
  EXPECT_EQ(ReadTestFile(outside_ + "/secret"), "secret");

  // A link among the directories is refused.
  auto via_link = WriteFileAtomicBeneath(root_fd_.get(), "escape/secret", "x", 0600);
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().errnum(), ELOOP);
  EXPECT_EQ(ReadTestFile(outside_ + "/secret"), "secret");
  EXPECT_FALSE(WriteFileAtomicBeneath(root_fd_.get(), "../outside/x", "x", 0600).ok());
  // The temporary name must stay in the target's directory too: the target a/x is acceptable, so
  // it is "../x.tmp" that causes the refusal.
  EXPECT_FALSE(WriteFileAtomicBeneath(root_fd_.get(), "a/x", "x", 0600, "../x.tmp").ok());
  EXPECT_EQ(Names(outside_), std::vector<std::string>{"secret"});
}

TEST_P(BeneathTest, WriteAtomicFailureRemovesTemporary) {
  // A file cannot be renamed over a directory, so the write gets as far as its last step and fails
  // there, when the temporary file already exists and has to be cleaned up.
  ASSERT_EQ(mkdir((root_ + "/a/dir").c_str(), 0755), 0);
  WriteTestFile(root_ + "/a/dir/keep", "");
  auto st = WriteFileAtomicBeneath(root_fd_.get(), "a/dir", "x", 0600, "dir.tmp");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // text after the prefix depends on the errno and is left open. The bare name dir.tmp appears as
  // a/dir.tmp, since it is placed beside the target.
  EXPECT_EQ(st.error().text().rfind("rename a/dir.tmp a/dir: ", 0), 0u) << st.error().text();
  EXPECT_FALSE(Exists(root_ + "/a/dir.tmp"));
}

TEST_P(BeneathTest, MkdirAll) {
  ScopedUmask um(022);
  ASSERT_TRUE(MkdirAllBeneath(root_fd_.get(), "a/x/y/z", 0700).ok());
  EXPECT_EQ(ModeOf(root_ + "/a"), 0755);  // existing directories keep their mode
  EXPECT_EQ(ModeOf(root_ + "/a/x"), 0700);
  EXPECT_EQ(ModeOf(root_ + "/a/x/y/z"), 0700);
  // Everything on the path exists already, which counts as success, and the 0755 asked for is not
  // applied: z keeps the 0700 it was created with.
  ASSERT_TRUE(MkdirAllBeneath(root_, "a/x/y/z", 0755).ok());
  EXPECT_EQ(ModeOf(root_ + "/a/x/y/z"), 0700);

  struct Case {
    const char* rel;
    int errnum;
  };
  const Case refused[] = {
      {"link_dir/new", ELOOP},
      {"escape/new", ELOOP},
      {"a/b/file.txt/new", ENOTDIR},
      {"../outside/new", EXDEV},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.rel);
    auto st = MkdirAllBeneath(root_fd_.get(), c.rel, 0755);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().errnum(), c.errnum) << st.error().text();
  }
  // Had link_dir/new been created through the link, it would have appeared here, because link_dir
  // points to a.
  EXPECT_FALSE(Exists(root_ + "/a/new"));
  EXPECT_EQ(Names(outside_), std::vector<std::string>{"secret"});
}

TEST_P(BeneathTest, ChmodAndList) {
  // Recorded and not assumed, because the mode of a file made by WriteTestFile is not fixed in
  // this test.
  const mode_t secret_mode = ModeOf(outside_ + "/secret");
  ASSERT_TRUE(ChmodBeneath(root_fd_.get(), "a/b/file.txt", 0600).ok());
  EXPECT_EQ(ModeOf(root_ + "/a/b/file.txt"), 0600);
  ASSERT_TRUE(ChmodBeneath(root_fd_.get(), "a", 0700).ok());
  EXPECT_EQ(ModeOf(root_ + "/a"), 0700);
  EXPECT_FALSE(ChmodBeneath(root_fd_.get(), "escape/secret", 0777).ok());
  EXPECT_FALSE(ChmodBeneath(root_fd_.get(), "a/link_file", 0777).ok());
  EXPECT_EQ(ModeOf(outside_ + "/secret"), secret_mode);
  // a/link_file points to this file, so a chmod that followed the link would have left 0777 here.
  EXPECT_EQ(ModeOf(root_ + "/a/b/file.txt"), 0600);

  auto list = ListDirBeneath(root_fd_.get(), "a");
  ASSERT_TRUE(list.ok()) << list.error().text();
  // Only b and link_file: "." and ".." are not listed. The indexes below rely on the entries being
  // ordered by name, and the link is reported as a link, not as the file it leads to.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "b");
  EXPECT_EQ((*list)[0].kind, FileKind::kDirectory);
  EXPECT_EQ((*list)[1].name, "link_file");
  EXPECT_EQ((*list)[1].kind, FileKind::kSymlink);
  EXPECT_FALSE(ListDirBeneath(root_fd_.get(), "link_dir").ok());
}

TEST_P(BeneathTest, OpenDirBeneathCreatesOnlyWhenAskedAndNeverThroughLinks) {
  ScopedUmask um(077);
  // Without the create flag a missing directory is an error, and not even the first element, n,
  // may be left behind.
  EXPECT_EQ(OpenDirBeneath(root_fd_.get(), "n/m", false).error().errnum(), ENOENT);
  EXPECT_FALSE(Exists(root_ + "/n"));
  auto dir = OpenDirBeneath(root_fd_.get(), "n/m", true, 0755);
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(ModeOf(root_ + "/n"), 0755);
  EXPECT_EQ(ModeOf(root_ + "/n/m"), 0755);
  // The descriptor is the directory itself, usable to create and sync.
  auto info = WriteTempAt(dir->get(), "t", "x", 0644, "n/m");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(ReadTestFile(root_ + "/n/m/t"), "x");
  // Asking for creation does not loosen the rule on links. The first and last rows are links that
  // lead to existing directories and are refused all the same; the middle two would create "new"
  // inside a or outside, which the checks after the loop rule out.
  for (const char* rel : {"link_dir", "link_dir/new", "escape/new", "abs"}) {
    SCOPED_TRACE(rel);
    auto refused = OpenDirBeneath(root_fd_.get(), rel, true, 0755);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().errnum(), ELOOP) << refused.error().text();
  }
  EXPECT_EQ(Names(outside_), std::vector<std::string>{"secret"});
  EXPECT_FALSE(Exists(root_ + "/a/new"));
}

TEST_P(BeneathTest, WriteTempReplacesAStaleFileAndNeverFollowsALink) {
  ScopedUmask um(077);
  auto dir = OpenDirBeneath(root_fd_.get(), "a", false);
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  // A link planted at the temporary name is removed, not written through.
  ASSERT_EQ(symlink((outside_ + "/secret").c_str(), (root_ + "/a/.t").c_str()), 0);
  auto info = WriteTempAt(dir->get(), ".t", "fresh", 0644, "a");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->kind, FileKind::kRegular);
  EXPECT_EQ(ModeOf(root_ + "/a/.t"), 0644);
  EXPECT_EQ(ReadTestFile(root_ + "/a/.t"), "fresh");
  EXPECT_EQ(ReadTestFile(outside_ + "/secret"), "secret");
  // The name is a single entry in the open directory. One that climbs out with `..` is refused, or
  // the descriptor would no longer confine the write.
  EXPECT_FALSE(WriteTempAt(dir->get(), "../x", "x", 0644, "a").ok());
}

// Both ways of installing: renameat2's own flags and the fallback for file systems without them.
class InstallTest : public BeneathTest {
 protected:
  // An ASSERT that fails in the second pass returns with the fallback still forced, so the switch
  // is reset here and not at the end of the test body. The base version then resets the resolver.
  void TearDown() override {
    ForceRenameFallbackForTesting(false);
    BeneathTest::TearDown();
  }
};

// Both rename methods run inside the body, and the parameter doubles that to four combinations.
// Each pass follows one file: "one" is installed, "two" is refused while the name is taken, then
// replaces it, and at last the file is removed.
TEST_P(InstallTest, InstallNeverReplacesAndReplaceChecksTheInode) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "renameat2");
    ForceRenameFallbackForTesting(fallback);
    const std::string name = fallback ? "f2" : "f1";
    auto dir = OpenDirBeneath(root_fd_.get(), "a", false);
    ASSERT_TRUE(dir.ok()) << dir.error().text();

    auto first = WriteTempAt(dir->get(), ".tmp", "one", 0644, "a");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(InstallNoReplaceAt(dir->get(), ".tmp", name, "a").ok());
    EXPECT_FALSE(Exists(root_ + "/a/.tmp"));
    EXPECT_EQ(ReadTestFile(root_ + "/a/" + name), "one");

    // Something already at the name (a file, a link) stays; the temporary file too.
    ASSERT_TRUE(WriteTempAt(dir->get(), ".tmp", "two", 0644, "a").ok());
    auto refused = InstallNoReplaceAt(dir->get(), ".tmp", name, "a");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().errnum(), EEXIST) << refused.error().text();
    EXPECT_EQ(ReadTestFile(root_ + "/a/" + name), "one");
    EXPECT_FALSE(InstallNoReplaceAt(dir->get(), ".tmp", "link_file", "a").ok());
    EXPECT_TRUE(IsSymlink(root_ + "/a/link_file"));
    EXPECT_EQ(ReadTestFile(root_ + "/a/.tmp"), "two");

    // Replacing: only while the name still holds the file that was read.
    auto current = LstatAt(dir->get(), name, "a");
    ASSERT_TRUE(current.ok());
    // Only the device is altered and the inode number still matches. Inode numbers are unique only
    // within one file system, so a check of the inode alone would wrongly accept this.
    FileInfo stale = *current;
    stale.dev += 1;  // another file system: never this file
    auto replaced = ReplaceSameFileAt(dir->get(), ".tmp", name, stale, "a");
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().errnum(), ESTALE) << replaced.error().text();
    EXPECT_EQ(ReadTestFile(root_ + "/a/" + name), "one");
    EXPECT_EQ(ReadTestFile(root_ + "/a/.tmp"), "two");
    ASSERT_TRUE(ReplaceSameFileAt(dir->get(), ".tmp", name, *current, "a").ok());
    EXPECT_EQ(ReadTestFile(root_ + "/a/" + name), "two");
    EXPECT_FALSE(Exists(root_ + "/a/.tmp"));

    // Removal likewise only of the file this writer knows.
    auto now = LstatAt(dir->get(), name, "a");
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(RemoveSameFileAt(dir->get(), name, stale, "a").error().errnum(), ESTALE);
    ASSERT_TRUE(RemoveSameFileAt(dir->get(), name, *now, "a").ok());
    EXPECT_FALSE(Exists(root_ + "/a/" + name));
  }
}

// The derived fixture needs its own instantiation, as googletest does not apply the one for
// BeneathTest to it. The lambda supplies the last part of the test name, for instance
// Resolve/InstallTest.InstallNeverReplacesAndReplaceChecksTheInode/Walk for true.
INSTANTIATE_TEST_SUITE_P(Resolve, InstallTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Walk") : std::string("Openat2");
                         });

INSTANTIATE_TEST_SUITE_P(Resolve, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Walk") : std::string("Openat2");
                         });

// The texts begin in lower case, unlike those of strerror in glibc, because they follow a colon in
// messages such as "open /x: no such file or directory". Tests above compare whole messages, so a
// change of wording breaks them.
TEST(Files, ErrnoTextReadsLikeTheDaemonsMessages) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  Error e = PathError("open", "/x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: no such file or directory");
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_FALSE(PathError("open", "/x", EACCES).IsNotExist());
}

// With an ordinary path only the last element is guarded: a link there gives ELOOP unless the
// third argument allows it. "42\n" is 3 bytes, so a cap of 2 is exceeded and 16 is ample.
TEST(Files, ReadFile) {
  TempDir tmp;
  std::string file = tmp.Join("pid");
  WriteTestFile(file, "42\n");
  ASSERT_EQ(symlink(file.c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadFile(file, 16).value(), "42\n");
  auto link = ReadFile(tmp.Join("link"), 16);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().errnum(), ELOOP);
  EXPECT_EQ(ReadFile(tmp.Join("link"), 16, /*follow_last_symlink=*/true).value(), "42\n");
  EXPECT_EQ(ReadFile(file, 2).error().errnum(), EFBIG);
  EXPECT_EQ(ReadFile(tmp.Join("fifo"), 16).error().errnum(), EINVAL);
  EXPECT_EQ(ReadFile(tmp.path(), 16).error().errnum(), EISDIR);
  auto missing = ReadFile(tmp.Join("none"), 16);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().text(), "open " + tmp.Join("none") + ": no such file or directory");
}

TEST(Files, WriteFileAtomic) {
  TempDir tmp;
  ScopedUmask um(0);
  std::string target = tmp.Join("token");
  // A full path, unlike the bare name that WriteFileAtomicBeneath takes for its temporary file.
  std::string stale = tmp.Join("token.tmp");
  // A stale temporary of the fixed name, wide open, must not lend its mode to the new file.
  WriteTestFile(stale, "stale");
  ASSERT_EQ(chmod(stale.c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomic(target, "secret-1", 0600, stale).ok());
  EXPECT_EQ(ReadTestFile(target), "secret-1");
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"token"});

  // Random temporary name; an existing target is replaced.
  ASSERT_TRUE(WriteFileAtomic(target, "secret-2", 0600).ok());
  EXPECT_EQ(ReadTestFile(target), "secret-2");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"token"});

  auto no_dir = WriteFileAtomic(tmp.Join("missing/token"), "x", 0600);
  ASSERT_FALSE(no_dir.ok());
  // The temporary file lives in the target's directory, so a missing directory surfaces as "does
  // not exist"; the helper does not create parent directories.
  EXPECT_TRUE(no_dir.error().IsNotExist());

  // The final step fails on a directory in the way; its message names the rename.
  ASSERT_EQ(mkdir(tmp.Join("busy").c_str(), 0700), 0);
  WriteTestFile(tmp.Join("busy/x"), "");
  auto busy = WriteFileAtomic(tmp.Join("busy"), "x", 0600, tmp.Join("busy.tmp"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text().rfind(
                "rename " + tmp.Join("busy.tmp") + " " + tmp.Join("busy") + ": ", 0),
            0u)
      << busy.error().text();
  EXPECT_FALSE(Exists(tmp.Join("busy.tmp")));
}

TEST(Files, CreateExclusiveAndRemove) {
  TempDir tmp;
  ScopedUmask um(077);
  std::string path = tmp.Join("lock");
  auto fd = CreateExclusive(path, 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_EQ(ModeOf(path), 0644);
  // The path is taken because the first call created it; a second caller gets EEXIST, which is
  // what makes the call usable for a lock.
  EXPECT_EQ(CreateExclusive(path, 0644).error().errnum(), EEXIST);
  ASSERT_EQ(symlink(tmp.Join("elsewhere").c_str(), tmp.Join("link").c_str()), 0);
  EXPECT_FALSE(CreateExclusive(tmp.Join("link"), 0600).ok());
  EXPECT_FALSE(Exists(tmp.Join("elsewhere")));

  EXPECT_TRUE(RemoveFile(path).ok());
  // Removing a file that is already gone is reported, not ignored; a caller that does not mind has
  // to test IsNotExist itself.
  auto again = RemoveFile(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().IsNotExist());
  EXPECT_EQ(again.error().text(), "remove " + path + ": no such file or directory");
}

TEST(Files, MkdirAllAndChmod) {
  TempDir tmp;
  ScopedUmask um(077);
  // The directories created on the way get the exact mode too: under this umask a plain mkdir
  // would give 0700 for both a and c.
  ASSERT_TRUE(MkdirAll(tmp.Join("a/b/c"), 0755).ok());
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0755);
  EXPECT_EQ(ModeOf(tmp.Join("a/b/c")), 0755);
  // A trailing slash is accepted, and since the directory exists its mode stays 0755 despite the
  // 0700 asked for.
  ASSERT_TRUE(MkdirAll(tmp.Join("a/b/c/"), 0700).ok());
  EXPECT_EQ(ModeOf(tmp.Join("a/b/c")), 0755);
  WriteTestFile(tmp.Join("file"), "");
  auto blocked = MkdirAll(tmp.Join("file/sub"), 0700);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().errnum(), ENOTDIR);

  ASSERT_TRUE(Chmod(tmp.Join("a"), 0700).ok());
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700);
  EXPECT_TRUE(Chmod(tmp.Join("none"), 0700).error().IsNotExist());
}

TEST(Files, LstatQuestions) {
  TempDir tmp;
  WriteTestFile(tmp.Join("file"), "abc");
  ASSERT_EQ(mkdir(tmp.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("dir", tmp.Join("dirlink").c_str()), 0);
  ASSERT_EQ(symlink("none", tmp.Join("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool exists, dir, link;
  };
  // The questions concern the name itself and not what it leads to. A dangling link therefore
  // exists, and a link to a directory is a link but not a directory. For file/x the lookup fails
  // because file is no directory, and that too counts as not existing.
  const Case cases[] = {
      {"file", true, false, false},   {"dir", true, true, false},
      {"dirlink", true, false, true}, {"dangling", true, false, true},
      {"none", false, false, false},  {"file/x", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = tmp.Join(c.name);
    EXPECT_EQ(Exists(p), c.exists);
    EXPECT_EQ(IsDir(p), c.dir);
    EXPECT_EQ(IsSymlink(p), c.link);
  }
  auto fi = Lstat(tmp.Join("file"));
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->kind, FileKind::kRegular);
  EXPECT_EQ(fi->size, 3);
  // Stat follows the link where Lstat would not, so the same name that IsDir denies is a directory
  // here.
  EXPECT_EQ(Stat(tmp.Join("dirlink"))->kind, FileKind::kDirectory);
  EXPECT_TRUE(Lstat(tmp.Join("none")).error().IsNotExist());

  auto list = ListDir(tmp.path());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "dir", "dirlink", "file"}));
  // Index 2 is dirlink only because the listing is sorted by name, which the line above has just
  // checked.
  EXPECT_EQ((*list)[2].kind, FileKind::kSymlink);
}

}  // namespace
}  // namespace corvaneld::base
