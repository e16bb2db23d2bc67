/*
 * Exercises file writing, folder creation and tree removal against real temporary folders, then
 * checks content, modes, owners and leftover names. write_atomic() is tested alone first;
 * StagedWrites then covers several files that are staged under temporary names and renamed by one
 * commit. A recurring check is the folder listing, because a leftover temporary file would show up
 * there as an extra name. Several tests change state of the whole process, such as the umask, the
 * working folder or a resource limit, and have to put it back before other tests run.
 */
#include "velmora/assets/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support.hpp"
#include "velmora/assets/digest.hpp"
#include "velmora/assets/staged_writes.hpp"

namespace velmora::assets {
namespace {

using testing::read_file;
using testing::TempDir;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat() looks at the name itself, so a symbolic link is reported as a link. Several tests
    // rely on this to prove that a link was really replaced.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The value includes the file type bits; callers mask with 07777 when they want the
    // permissions alone.
    return st.st_mode;
}

// Reduces a result to one number for comparison: 0 for success, the errno of a WriteFile error,
// and -1 for an error of another kind, which matches no expected code.
int write_errno(const std::expected<void, AssetError>& r) {
    if (r) return 0;
    const auto* w = r.error().get_if<asset_error::WriteFile>();
    return w ? w->source.code : -1;
}

TEST(WriteAtomicTest, CreatesANewFileWithTheUmaskMode) {
    TempDir dir;
    // A fixed umask makes the expected mode independent of the environment: 0666 without the bits
    // of 022 is 0644.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(write_atomic(dir.file("a.bin"), "hello"));
    ::umask(old);
    EXPECT_EQ(read_file(dir.file("a.bin")), "hello");
    EXPECT_EQ(mode_of(dir.file("a.bin")) & 07777, 0644u);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a.bin"});
}

TEST(WriteAtomicTest, KeepsTheModeAndOwnerOfAReplacedFile) {
    TempDir dir;
    const std::string target = dir.write("t", "old");
    // 0600 differs from the 0644 a new file would get under the common umask 022, so a mode that
    // was not carried over is noticed.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // Giving a file to another user needs privileges, so the ownership part runs just for root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 1234, 4321), 0);
    }
    ASSERT_TRUE(write_atomic(target, "new content"));
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target) & 07777, 0600u);
    if (::geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"t"});
}

TEST(WriteAtomicTest, ReplacesALinkWithAFileWithoutTakingTheLinksMode) {
    TempDir dir;
    const std::string other = dir.write("other", "elsewhere");
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    // The link leads to an existing 0600 file. Writing through it would change that file, and
    // copying its mode would give 0600 in place of 0644.
    ASSERT_EQ(::symlink(other.c_str(), dir.file("link").c_str()), 0);
    const mode_t old = ::umask(022);
    ASSERT_TRUE(write_atomic(dir.file("link"), "mine"));
    ::umask(old);
    const mode_t mode = mode_of(dir.file("link"));
    EXPECT_TRUE(S_ISREG(mode));
    EXPECT_EQ(mode & 07777, 0644u);  // not the link's 0777
    EXPECT_EQ(read_file(dir.file("link")), "mine");
    EXPECT_EQ(read_file(other), "elsewhere");
}

TEST(WriteAtomicTest, RefusesTargetsWithoutAPlainNameOrWithANul) {
    TempDir dir;
    struct Case {
        std::string target;
        int error;
    };
    // The strings with a NUL carry explicit lengths, since a C string would stop there: "/a\0b"
    // would shrink to "/a" and a file of the wrong name would appear. One case has the NUL in the
    // folder part, the other in the file name. The path through the nonexistent "sub" still gives
    // EISDIR, not ENOENT, so the last component is judged before the folder is looked up.
    const std::vector<Case> cases = {
        {"/", EISDIR},
        {"", EISDIR},
        {".", EISDIR},
        {dir.path() + "/..", EISDIR},
        {dir.path() + "/sub/../..", EISDIR},
        {dir.path() + std::string("/a\0b", 4), EINVAL},
        {dir.path() + std::string("/x\0/y", 5), EINVAL},
        {dir.path() + "/missing/file", ENOENT},
    };
    for (const auto& c : cases) {
        const auto r = write_atomic(c.target, "x");
        EXPECT_EQ(write_errno(r), c.error) << c.target;
        if (!r) {
            const auto* w = r.error().get_if<asset_error::WriteFile>();
            ASSERT_NE(w, nullptr);
            // The error keeps the target as it was passed, including the bytes after a NUL.
            EXPECT_EQ(w->path, c.target);
        }
    }
    EXPECT_TRUE(dir.list().empty());
}

TEST(WriteAtomicTest, ABareNameIsWrittenInTheCurrentFolder) {
    TempDir dir;
    // With a null buffer getcwd() allocates the result itself, which is why it is released with
    // free().
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const auto r = write_atomic("bare.txt", "b");
    // Goes back before the result is examined, so a failed write cannot leave later tests in the
    // temporary folder.
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(dir.file("bare.txt")), "b");
}

TEST(WriteAtomicTest, AFolderAtTheTargetFailsAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("d/inner"));
    // A file cannot be renamed over a folder, so the failure comes after the content was written,
    // when a temporary file may already exist.
    EXPECT_FALSE(write_atomic(dir.file("d"), "x"));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"d"});
}

TEST(WriteAtomicTest, AFailingWriteLeavesNoTemporaryFileAndTheOldContent) {
    TempDir dir;
    const std::string target = dir.write("t", "old");
    // A file-size limit makes write() fail as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers the soft limit alone. The hard limit stays as it was, which is what allows an
    // unprivileged process to raise the soft one again.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Of these 65536 bytes 1024 fit under the limit. With SIGXFSZ ignored, writing past it returns
    // EFBIG; the signal's default action would end the process.
    const auto r = write_atomic(target, std::string(64 * 1024, 'x'));
    // Restored ahead of the checks so that the limit does not affect anything the test program
    // writes itself.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(write_errno(r), EFBIG);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"t"});
    EXPECT_EQ(read_file(target), "old");
}

TEST(WriteAtomicTest, WritesLargeBodiesWhole) {
    TempDir dir;
    // 3145735 bytes, chosen off a round size so that a short last piece is covered too.
    std::string body(3 * 1024 * 1024 + 7, '\0');
    // 31 is odd, so the pattern takes on each byte value once in 256 steps. A piece written at a
    // wrong offset shows up unless it is shifted by a multiple of 256.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(write_atomic(dir.file("big"), body));
    EXPECT_EQ(read_file(dir.file("big")), body);
}

TEST(WriteAtomicTest, LongPathsGoThroughTheHeap) {
    TempDir dir;
    std::string path = dir.path();
    // Each round adds 201 bytes, so the path ends between 1500 and 1700 bytes. That is below
    // Linux's limit of 4096, and each 200-byte name is below the usual 255.
    while (path.size() < 1500) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    ASSERT_TRUE(write_atomic(path + "/f", "deep"));
    EXPECT_EQ(read_file(path + "/f"), "deep");
}

TEST(JoinSafeComponentTest, AcceptsPlainNamesAndRefusesEverythingElse) {
    struct Case {
        std::string component;
        bool ok;
    };
    // Dots are refused when they are the whole name, "." or "..", but are fine as part of a longer
    // one. A backslash is refused like a slash, although it is an ordinary character in Linux file
    // names.
    const std::vector<Case> cases = {
        {"front.png", true},  {".hidden", true},
        {"with space", true}, {"ünïcödé", true},
        {"..a", true},        {"a..", true},
        {"", false},          {".", false},
        {"..", false},        {"a/b", false},
        {"/abs", false},      {"trail/", false},
        {"a\\b", false},      {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        const auto r = join_safe_component("/out", c.component, "asset file name");
        EXPECT_EQ(r.has_value(), c.ok) << c.component;
        if (r) {
            EXPECT_EQ(*r, "/out/" + c.component);
        } else {
            const auto* u = r.error().get_if<asset_error::UnsafeComponent>();
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->label, "asset file name");
            EXPECT_EQ(u->component, c.component);
        }
    }
    // A base that already ends in a slash does not get a second one.
    EXPECT_EQ(*join_safe_component("out/", "x", "asset depot"), "out/x");
}

TEST(CreateDirAllTest, CreatesParentsAndAcceptsExistingFolders) {
    TempDir dir;
    ASSERT_TRUE(create_dir_all(dir.file("a/b/c")));
    // Neither the trailing slash nor the folders left by the previous call count as an error.
    ASSERT_TRUE(create_dir_all(dir.file("a/b/c/")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
    dir.write("file", "x");
    const auto r = create_dir_all(dir.file("file/sub"));
    ASSERT_FALSE(r);
    // The two errors differ: a file in the middle of the path gives ENOTDIR, a file at its end
    // gives EEXIST.
    EXPECT_EQ(r.error().code, ENOTDIR);
    EXPECT_EQ(create_dir_all(dir.file("file")).error().code, EEXIST);
    EXPECT_EQ(create_dir_all(dir.path() + std::string("/n\0ul", 5)).error().code, EINVAL);
}

TEST(RemoveTreeTest, RemovesEverythingBelowWithoutFollowingLinks) {
    TempDir dir;
    TempDir outside;
    outside.write("keep/precious", "p");
    dir.write("victim/a/b/file", "x");
    dir.write("victim/.hidden", "h");
    // One link leads to a folder and one to a file, both outside the tree. Removal must delete the
    // links themselves; descending into the first would destroy "precious".
    ASSERT_EQ(::symlink(outside.file("keep").c_str(), dir.file("victim/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("keep/precious").c_str(), dir.file("victim/flink").c_str()),
              0);
    // The tree is named relative to an open descriptor of its parent, not by a full path.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(remove_tree_at(fd, "victim"));
    ::close(fd);
    EXPECT_TRUE(dir.list().empty());
    EXPECT_EQ(read_file(outside.file("keep/precious")), "p");
}

TEST(OpenOrMakeFolderTest, NeverFollowsWhatStandsAtTheFoldersName) {
    TempDir dir;
    TempDir outside;
    outside.write("keep/precious", "p");
    dir.write("folder/kept", "k");
    dir.write("file", "x");
    ASSERT_EQ(::symlink(outside.file("keep").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    const UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const struct Case {
        const char* name;
        std::vector<std::string> entries;  // after opening
    } cases[] = {
        {"missing", {}}, {"folder", {"kept"}}, {"file", {}}, {"link", {}}, {"dangling", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_or_make_folder_at(root.get(), c.name);
        ASSERT_TRUE(opened) << opened.error().display();
        // mode_of() does not follow links, so a link to a folder left in place would fail here.
        EXPECT_TRUE(S_ISDIR(mode_of(dir.file(c.name))));
        // Must be compared before "new" is created below, or that file would appear in the
        // listing.
        EXPECT_EQ(dir.list(c.name), c.entries);
        // What is written through the descriptor lands in the folder itself.
        const UniqueFd f(::openat(opened->get(), "new", O_WRONLY | O_CREAT | O_EXCL, 0644));
        EXPECT_GE(f.get(), 0);
    }
    EXPECT_EQ(outside.list("keep"), std::vector<std::string>{"precious"});
    EXPECT_EQ(read_file(outside.file("keep/precious")), "p");
    // Creating the folder through the dangling link would have made its target appear.
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

TEST(StagedWritesTest, TargetsChangeOnlyAtTheCommitAndAllAtOnce) {
    TempDir dir;
    dir.write("a/one", "old one");
    dir.write("b/keep", "k");
    ASSERT_EQ(::chmod(dir.file("a/one").c_str(), 0600), 0);
    // Both writes into "a" share this descriptor through the pointer.
    auto a = std::make_shared<const UniqueFd>(::open(dir.file("a").c_str(), O_RDONLY));
    auto b = std::make_shared<const UniqueFd>(::open(dir.file("b").c_str(), O_RDONLY));
    StagedWrites staged;
    ASSERT_TRUE(staged.stage(a, "one", dir.file("a/one"), "new one"));
    ASSERT_TRUE(staged.stage(a, "two", dir.file("a/two"), "two"));
    ASSERT_TRUE(staged.stage(b, "three", dir.file("b/three"), "three"));
    EXPECT_EQ(staged.size(), 3u);
    // 7 + 3 + 5 bytes of content.
    EXPECT_EQ(staged.bytes(), 15u);
    EXPECT_EQ(read_file(dir.file("a/one")), "old one");
    EXPECT_EQ(dir.list("a").size(), 3u);  // the target and two temporary files
    EXPECT_FALSE(std::filesystem::exists(dir.file("a/two")));

    ASSERT_TRUE(staged.commit());
    // A successful commit empties the batch.
    EXPECT_EQ(staged.size(), 0u);
    EXPECT_EQ(dir.list("a"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(dir.list("b"), (std::vector<std::string>{"keep", "three"}));
    EXPECT_EQ(read_file(dir.file("a/one")), "new one");
    // The mode of the replaced file carries over to the new one, as with write_atomic().
    EXPECT_EQ(mode_of(dir.file("a/one")) & 07777, 0600u);
    EXPECT_EQ(read_file(dir.file("b/three")), "three");
}

TEST(StagedWritesTest, WritesNeverCommittedLeaveNothingBehind) {
    TempDir dir;
    dir.write("a/one", "old one");
    auto a = std::make_shared<const UniqueFd>(::open(dir.file("a").c_str(), O_RDONLY));
    {
        // The inner scope ends without a commit, so the destructor has to remove both temporary
        // files.
        StagedWrites staged;
        ASSERT_TRUE(staged.stage(a, "one", dir.file("a/one"), "new one"));
        ASSERT_TRUE(staged.stage(a, "two", dir.file("a/two"), "two"));
    }
    EXPECT_EQ(dir.list("a"), std::vector<std::string>{"one"});
    EXPECT_EQ(read_file(dir.file("a/one")), "old one");

    // A rename that fails (a folder at the target) ends the commit with its error; what was
    // renamed before stays, what was not is removed.
    dir.write("a/dir/x", "x");
    StagedWrites staged;
    ASSERT_TRUE(staged.stage(a, "one", dir.file("a/one"), "new one"));
    // Staging succeeds even though a folder stands at the target, because the target is not
    // touched until the rename.
    ASSERT_TRUE(staged.stage(a, "dir", dir.file("a/dir"), "not a folder"));
    ASSERT_TRUE(staged.stage(a, "three", dir.file("a/three"), "three"));
    const auto committed = staged.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().display(), "write " + dir.file("a/dir"));
    // Renames run in staging order: "one" was already in place when "dir" failed, and "three" was
    // never reached, so its temporary file is gone as well.
    EXPECT_EQ(dir.list("a"), (std::vector<std::string>{"dir", "one"}));
    EXPECT_EQ(read_file(dir.file("a/one")), "new one");
}

}  // namespace
}  // namespace velmora::assets

namespace velmora::assets {
namespace {

// A FIFO planted at a bundle file's name must not hang the cache check.
TEST(Sha256FileTest, AFifoIsNoCacheHitAndDoesNotBlock) {
    TempDir dir;
    const std::string fifo = dir.file("front.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits until a writer appears, and here there is none, so
    // a plain open would never return.
    const auto digest = sha256_file_hex(fifo);
    ASSERT_FALSE(digest);
    // A file that is not a regular one is reported as EINVAL instead of being hashed as empty.
    EXPECT_EQ(digest.error().code, EINVAL);
}

}  // namespace
}  // namespace velmora::assets
