// Folder: resolution beneath the folder, regular files only, writes that
// never leave it.  Each test runs with openat2 and with the O_NOFOLLOW walk.
#include "io/folder.hpp"

#include "io/durability.hpp"
#include "io/file_reading.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mirrowpine_manifest::tool::DocumentPieces;
using mirrowpine_manifest::tool::DurableLater;
using mirrowpine_manifest::tool::EntryType;
using mirrowpine_manifest::tool::Folder;
using mirrowpine_manifest::tool::LastLink;
using mirrowpine_manifest::tool::Resolution;
using mirrowpine_manifest::tool::Result;
using mirrowpine_manifest::tool::WalkEntry;
using ::testing::HasSubstr;
using ::testing::Not;

// Content of the one file placed outside the folder. Finding it in an error message, or finding
// the file changed after a write, shows that a link was followed out.
const std::string SECRET = "secret outside the folder";

// Creates missing parent folders and replaces earlier content, so a test can name a nested path
// directly. With empty bytes it leaves an empty file, which the large-file tests then stretch with
// resize_file.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, because the stream iterator is at its end
// from the start. Comparing with non-empty content therefore also fails when the file is missing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Lays out a fresh tree for each test: root_/dist is the folder under test and root_/outside is
// its sibling, which must stay out of reach. The parameter selects how paths are resolved, so each
// TEST_P body runs once per way and branches on GetParam() where the two differ.
class FolderTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "folder_test_XXXXXX").string();
    // mkdtemp fills in the X's within the string it is given, so pattern must be writable. The
    // pointer it returns leads into pattern, and root_ takes a copy before that string goes away.
    root_ = ::mkdtemp(pattern.data());
    dir_ = root_ / "dist";
    write(dir_ / "shards/object.bin", "object");
    write(root_ / "outside/secret.txt", SECRET);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opens dist anew on each call and gives up the Folder at the end of the calling expression.
  // What a test keeps from it, such as a temporary file, a lock or a renamer, must work without
  // that Folder object. The result is dereferenced unchecked, so dist has to exist.
  Folder folder() const { return *Folder::open(dir_, GetParam()); }

  fs::path root_;
  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Resolutions, FolderTest,
                         ::testing::Values(Resolution::beneath, Resolution::no_links),
                         [](const auto& info) {
                           // The returned text becomes the last part of the test's name, which
                           // tells in a failure report which way of resolving was in use.
                           return info.param == Resolution::beneath ? "openat2" : "no_links";
                         });

TEST_P(FolderTest, LinksThatLeaveTheFolderAreRefusedWithoutLeakingTheTarget) {
  fs::create_symlink("/etc/passwd", dir_ / "absolute");
  // A relative link is resolved from the folder that holds it: from dist/shards the first ".."
  // reaches dist and the second reaches root_, where outside lies.
  fs::create_symlink("../../outside/secret.txt", dir_ / "shards/up");
  fs::create_symlink(root_ / "outside", dir_ / "linked-folder");
  // The path asked for through this link has no ".." of its own, so checking the text of the path
  // is not enough to refuse it.
  fs::create_symlink("..", dir_ / "parent");
  // In the first two paths the link is the last segment; in the other two it is a folder on the
  // way. Both positions must be refused.
  for (const std::string rel :
       {"absolute", "shards/up", "linked-folder/secret.txt", "parent/outside/secret.txt"}) {
    SCOPED_TRACE(rel);
    auto read_back = folder().read_document(rel);
    ASSERT_FALSE(read_back);
    EXPECT_THAT(read_back.error().message, HasSubstr(dir_.string() + "/" + rel + ": refused: "));
    EXPECT_THAT(read_back.error().message, Not(HasSubstr(SECRET)));
    // The declared size is the real size of the secret file, so a size mismatch cannot keep the
    // target from being hashed if a link were followed.
    auto hashed = folder().hash_file(rel, SECRET.size());
    ASSERT_FALSE(hashed);
    EXPECT_THAT(hashed.error().message, HasSubstr("refused"));
  }
}

// A rename anywhere on the machine while the kernel resolves a ".." that
// stays inside makes openat2 answer EAGAIN; the answer must still be the
// refusal of the ".." after it, every time.
TEST_P(FolderTest, RenamesElsewhereNeverChangeTheAnswer) {
  fs::create_symlink("../../outside/secret.txt", dir_ / "shards/up");
  write(root_ / "renamed/a", "");
  // The jthread's destructor requests a stop and joins, also when an ASSERT returns early. The
  // renames have thus ended before TearDown removes the tree they work in.
  std::jthread renamer([this](std::stop_token stop) {
    const fs::path a = root_ / "renamed/a", b = root_ / "renamed/b";
    while (!stop.stop_requested()) {
      fs::rename(a, b);
      fs::rename(b, a);
    }
  });
  // The clash depends on timing, so one attempt would prove little; many attempts give the renames
  // a chance to fall inside a resolution.
  for (int i = 0; i < 2000; ++i) {
    auto read_back = folder().read_document("shards/up");
    ASSERT_FALSE(read_back);
    // Failing is not enough: an error passed on from an interrupted resolution would lack this
    // text.
    ASSERT_THAT(read_back.error().message, HasSubstr(": refused: ")) << "attempt " << i;
  }
}

TEST_P(FolderTest, LinkThatStaysInsideIsFollowedOnlyByOpenat2) {
  fs::create_symlink("shards/object.bin", dir_ / "inside");
  auto read_back = folder().read_document("inside");
  // The target, dist/shards/object.bin, lies within the folder, so resolving beneath it succeeds.
  // The other way refuses the link itself, wherever it points.
  if (GetParam() == Resolution::beneath) {
    ASSERT_TRUE(read_back) << read_back.error().message;
    EXPECT_EQ(text(*read_back), "object");
  } else {
    ASSERT_FALSE(read_back);
    EXPECT_THAT(read_back.error().message, HasSubstr("refused"));
  }
}

TEST_P(FolderTest, OnlyRegularFilesAreOpened) {
  // Opening a FIFO for reading would wait for a writer: the test would hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"fifo", "not a regular file"},
      {"shards", "not a regular file"},
      {"missing.bin", "cannot open: No such file or directory"},
      {"../outside/secret.txt", "refused path: it has a \"..\" segment"},
  };
  // Matching the reason as well as the failure keeps one kind of refusal from passing for another,
  // such as a missing file for a folder.
  for (const auto& [rel, reason] : cases) {
    auto file = folder().open_regular(rel);
    ASSERT_FALSE(file) << rel;
    EXPECT_THAT(file.error().message, HasSubstr(reason));
  }
  // find_regular treats absence as an answer, not an error: the call succeeds with an empty
  // optional, where open_regular fails for the same name.
  auto missing = folder().find_regular("missing.bin");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(FolderTest, SizeIsComparedBeforeAnythingIsRead) {
  // A 32 GiB sparse file declared as one byte: reported at once, never read.
  const fs::path sparse = dir_ / "sparse.bin";
  write(sparse, "");
  // Growing the empty file leaves a hole, so the test needs no 32 GiB of disk.
  fs::resize_file(sparse, std::uint64_t{32} << 30);
  // A size that differs from the declared one is a successful result holding the real size and no
  // digest; the caller has to compare the sizes.
  auto sized = folder().hash_file("sparse.bin", 1);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->size, std::uint64_t{32} << 30);
  EXPECT_FALSE(sized->digest);

  // "object" is 6 bytes long, so the sizes agree and the content is hashed.
  auto hashed = folder().hash_file("shards/object.bin", 6);
  ASSERT_TRUE(hashed);
  EXPECT_TRUE(hashed->digest);
}

TEST_P(FolderTest, DocumentsAboveTheCapAreRefusedNamingIt) {
  const fs::path big = dir_ / "manifest.json";
  write(big, "");
  // One byte over the limit, 1073741825 bytes, to test the boundary itself.
  fs::resize_file(big, (std::uint64_t{1} << 30) + 1);
  auto refused = folder().read_document("manifest.json");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("more than the 1 GiB a document may hold"));
  // The second argument replaces the default cap: the file holds 6 bytes and 5 are allowed.
  auto small = folder().read_document("shards/object.bin", 5);
  ASSERT_FALSE(small);
  EXPECT_THAT(small.error().message, HasSubstr("more than the 5 bytes"));

  bool begun = false;
  // The first function receives the length and the second each piece. Since begun must stay false,
  // the refusal has to come before the receiver is told a length it might reserve memory for.
  const DocumentPieces nothing_expected{[&](std::uint64_t) -> Result<void> {
                                          begun = true;
                                          return {};
                                        },
                                        [](std::span<const std::uint8_t>) -> Result<void> {
                                          return {};
                                        }};
  auto in_pieces = folder().read_document_pieces("manifest.json", nothing_expected);
  ASSERT_FALSE(in_pieces);
  EXPECT_THAT(in_pieces.error().message, HasSubstr("more than the 1 GiB a document may hold"));
  EXPECT_FALSE(begun);
}

// A document read in pieces comes as its length, then its bytes in order in
// pieces of at most 1 MiB; one that grows or shrinks meanwhile fails.
TEST_P(FolderTest, DocumentInPiecesComesWholeOrFails) {
  // This is 2621443 bytes, or 2.5 MiB and 3 bytes. With pieces of at most 1 MiB it takes at least
  // three, and they cannot all be full.
  std::string content(5 * (1 << 19) + 3, '\0');
  // As 7 is odd, the bytes run through all 256 values before repeating, so lost or shifted bytes
  // show up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const fs::path path = dir_ / "catalog.bin";
  const std::pair<std::string, std::function<void()>> changes[] = {
      {"unchanged", [] {}},
      {"grows", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }},
      {"shrinks", [&] { fs::resize_file(path, 1 << 20); }},
  };
  for (const auto& [name, change] : changes) {
    // Restores the full content, since the previous case may have left the file longer or shorter.
    write(path, content);
    std::uint64_t length = 0;
    std::string received;
    std::size_t largest_piece = 0;
    const DocumentPieces into{[&](std::uint64_t size) -> Result<void> {
                                length = size;
                                return {};
                              },
                              [&](std::span<const std::uint8_t> piece) -> Result<void> {
                                // received is empty only at the first piece, so the change happens
                                // once, after the length was announced and while the reading is
                                // under way. It must come before the append, which ends that
                                // condition.
                                if (received.empty()) change();
                                received.append(piece.begin(), piece.end());
                                largest_piece = std::max(largest_piece, piece.size());
                                return {};
                              }};
    auto read = folder().read_document_pieces("catalog.bin", into);
    // Holds for the changed files too: the length was told before the change, so it is the
    // original one.
    EXPECT_EQ(length, content.size()) << name;
    EXPECT_LE(largest_piece, std::size_t{1} << 20) << name;
    if (name == "unchanged") {
      EXPECT_TRUE(read) << read.error().message;
      EXPECT_EQ(received, content);
    } else {
      ASSERT_FALSE(read) << name;
      EXPECT_THAT(read.error().message, HasSubstr("catalog.bin: changed while being read"));
    }
  }
}

TEST_P(FolderTest, TemporaryFileBecomesTheDestinationOnlyOnCommit) {
  const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
  {
    // Leaving this block without a commit destroys the temporary file: the destination keeps its
    // old content and nothing else stays in shards.
    auto abandoned = folder().create_temp("shards/object.bin");
    ASSERT_TRUE(abandoned) << abandoned.error().message;
    ASSERT_TRUE(abandoned->write(bytes));
  }
  EXPECT_EQ(read(dir_ / "shards/object.bin"), "object");
  // Counts the entries: object.bin alone gives 1, and a leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "shards"), {}), 1);

  auto temp = folder().create_temp("shards/object.bin");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->write(bytes));
  // The destination exists, so this commit is refused. The temporary file must survive the
  // refusal, because the plain commit after it still has to succeed.
  EXPECT_FALSE(temp->commit_no_replace());
  ASSERT_TRUE(temp->commit());
  ASSERT_TRUE(folder().sync_dir("shards"));
  EXPECT_EQ(read(dir_ / "shards/object.bin"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "shards"), {}), 1);

  // A file given up stays under its temporary name, which leads back to
  // the destination, whatever the destination's own name holds.
  for (const std::string destination : {"shards/object.bin", "a.tmp-1.bin", "x"}) {
    std::string released;
    {
      auto given_up = folder().create_temp(destination);
      ASSERT_TRUE(given_up) << destination;
      // After release the object no longer removes the file when the block ends; whoever holds the
      // returned name has to, as this test does below.
      released = given_up->release();
    }
    EXPECT_TRUE(fs::exists(dir_ / released)) << released;
    EXPECT_EQ(mirrowpine_manifest::tool::TempFile::destination_of(released), destination);
    fs::remove(dir_ / released);
  }

  // Refused whatever the pid and counter would be, before anything is created.
  const std::string long_name(NAME_MAX - 30, 'n');
  // The temporary name is longer than the destination's and must fit in NAME_MAX too. Where that
  // is 255, a name of 225 bytes is refused and one of 215 is accepted, so the room kept free is
  // more than 30 and at most 40 bytes.
  EXPECT_FALSE(folder().check_destination(long_name));
  auto too_long = folder().create_temp(long_name);
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message, HasSubstr("too long"));
  EXPECT_TRUE(folder().check_destination(std::string(NAME_MAX - 40, 'n')));
}

TEST_P(FolderTest, WritesNeverLeaveTheFolder) {
  fs::create_symlink(root_ / "outside", dir_ / "manifest");
  fs::create_symlink(root_ / "outside/secret.txt", dir_ / "shards/linked.bin");
  const std::set<std::string> outside_before{"secret.txt"};

  auto made = folder().make_folders("manifest/sub");
  ASSERT_FALSE(made);
  // The error names the segment that is the link, not the whole path asked for.
  EXPECT_THAT(made.error().message, HasSubstr("manifest: in the way: a symbolic link"));
  EXPECT_FALSE(folder().create_temp("manifest/catalog.bin"));
  EXPECT_FALSE(folder().remove_file("manifest/secret.txt"));

  // A link at the destination is replaced by the rename, never written through.
  auto temp = folder().create_temp("shards/linked.bin");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->write(std::vector<std::uint8_t>{'x'}));
  ASSERT_TRUE(temp->commit());
  EXPECT_EQ(read(dir_ / "shards/linked.bin"), "x");
  EXPECT_EQ(read(root_ / "outside/secret.txt"), SECRET);
  // Listing the names in outside also reveals a stray temporary file or new folder there, which
  // comparing the secret's content would miss.
  std::set<std::string> outside_after;
  for (const auto& entry : fs::directory_iterator(root_ / "outside"))
    outside_after.insert(entry.path().filename().string());
  EXPECT_EQ(outside_after, outside_before);

  auto created = folder().make_folders("a/b");
  ASSERT_TRUE(created);
  // The result lists the folders that were created, parents before children, so undoing them means
  // going through it backwards.
  EXPECT_EQ(*created, (std::vector<std::string>{"a", "a/b"}));
  ASSERT_TRUE(folder().remove_folder("a/b"));
}

TEST_P(FolderTest, LockIsExclusiveAndNamesItsHolder) {
  auto held = folder().lock(".lock");
  ASSERT_TRUE(held) << held.error().message;
  // The second attempt comes from the same process through a separately opened Folder and must
  // still be refused, so the lock cannot be one that a process shares with itself. The pid
  // reported is therefore the test's own.
  auto refused = folder().lock(".lock");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("(pid " + std::to_string(::getpid()) + ")"));
  EXPECT_EQ(refused.error().exit_code, mirrowpine_manifest::tool::EXIT_BUSY);
}

// A wait says once what it waits for and whom, and ends when the holder lets
// go or when it is stopped.
TEST_P(FolderTest, AWaitForTheLockIsToldOnceAndEndsOnReleaseOrStop) {
  for (const bool stop_it : {false, true}) {
    auto locked = folder().lock(".lock");
    ASSERT_TRUE(locked) << locked.error().message;
    // Held in an optional so that the other thread can release the lock with reset() while this
    // one is waiting.
    std::optional<mirrowpine_manifest::tool::Lock> held(std::move(*locked));
    std::vector<std::string> told;
    std::stop_source stop;
    std::thread ending([&] {
      // The delay lets the main thread reach its wait first; if the lock were free by then,
      // on_wait would have nothing to report.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (stop_it) {
        stop.request_stop();
      } else {
        held.reset();
      }
    });
    auto waited = folder().lock(
        ".lock", {.wait = true,
                  .on_wait = [&](std::string_view what, std::string_view holder) {
                    told.push_back(std::string(what) + " | " + std::string(holder));
                  },
                  .stop = stop.get_token()});
    // Joined before anything is checked, since an ASSERT that returned with the thread still
    // joinable would end the program. At the end of each round held and waited are destroyed,
    // which frees the lock for the next round.
    ending.join();
    // Comparing with a list of exactly one element checks the text and also that on_wait was
    // called once.
    EXPECT_EQ(told, std::vector<std::string>{folder().describe(".lock") + " | pid " +
                                             std::to_string(::getpid())});
    if (stop_it) {
      // In this round the holder never lets go, so only the stop request can have ended the wait;
      // its exit code differs from that of a lock found busy.
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().exit_code, mirrowpine_manifest::tool::EXIT_STOPPED);
    } else {
      EXPECT_TRUE(waited) << waited.error().message;
    }
  }
}

TEST_P(FolderTest, RenameMovesBetweenFoldersBeneathOnly) {
  write(dir_ / "staged", "object");
  ASSERT_TRUE(folder().make_folders("objects/ab"));
  ASSERT_TRUE(folder().rename("staged", "objects/ab/object.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "objects/ab/object.bin"));
  EXPECT_FALSE(folder().rename("objects/ab/object.bin", "../escaped.bin"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.bin"));
  EXPECT_TRUE(folder().sync_filesystem());
}

// A renamer keeps each folder it opened: every file still lands in its own.
TEST_P(FolderTest, RenamerSendsEachFileToItsOwnFolder) {
  ASSERT_TRUE(folder().make_folders("staging"));
  ASSERT_TRUE(folder().make_folders("objects/ab"));
  ASSERT_TRUE(folder().make_folders("objects/cd"));
  // The first and third moves share a target folder with another in between, so a renamer that
  // simply reused the last folder would misplace a file. The last target has no folder part and
  // lands in dist itself.
  const std::vector<std::pair<std::string, std::string>> moves{
      {"staging/1", "objects/ab/one.bin"}, {"staging/2", "objects/cd/two.bin"},
      {"staging/3", "objects/ab/three.bin"}, {"staging/4", "top.bin"}};
  auto renamer = folder().renamer();
  for (const auto& [from, to] : moves) {
    // Each file's content is its own destination, so reading it back there shows whether it was
    // swapped with another.
    write(dir_ / from, to);
    ASSERT_TRUE(renamer.rename(from, to));
  }
  for (const auto& [from, to] : moves) EXPECT_EQ(read(dir_ / to), to);
  write(dir_ / "staging/5", "escaping");
  EXPECT_FALSE(renamer.rename("staging/5", "../escaped.bin"));
  // The refused move before this one left staging/5 in place, so the failure here comes from the
  // target folder, which rename does not create.
  EXPECT_FALSE(renamer.rename("staging/5", "missing/five.bin"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.bin"));
}

// With more folders than it keeps open, every file still lands in its own;
// a folder moved whole never replaces anything.
TEST_P(FolderTest, RenamerClosesFoldersAndMovesFoldersWithoutReplacing) {
  constexpr int FOLDERS = 40;
  for (int i = 0; i < FOLDERS; ++i) {
    ASSERT_TRUE(folder().make_folders("staging/" + std::to_string(i % 7)));
    ASSERT_TRUE(folder().make_folders("objects/" + std::to_string(i)));
  }
  auto renamer = folder().renamer();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < FOLDERS; ++i) {
      // 17 and 40 share no factor, so each round reaches all 40 folders once, in scattered order:
      // i = 0, 1, 2, 3 gives 0, 17, 34, 11 in round 0. Round 1 shifts these by one and returns to
      // folders used long before, which may have been closed since.
      const int target = (i * 17 + round) % FOLDERS;
      const std::string from = "staging/" + std::to_string(i % 7) + "/" + std::to_string(i);
      const std::string to = "objects/" + std::to_string(target) + "/" + std::to_string(round);
      write(dir_ / from, to);
      ASSERT_TRUE(renamer.rename(from, to));
      EXPECT_EQ(read(dir_ / to), to);
    }
  }
  ASSERT_TRUE(folder().make_folders("mirror/new"));
  write(dir_ / "mirror/new/object.bin", "moved");
  // objects/1 already holds files, so the move is refused and mirror/new stays where it is, ready
  // for the next call.
  EXPECT_FALSE(renamer.rename_new("mirror/new", "objects/1"));
  EXPECT_TRUE(renamer.rename_new("mirror/new", "objects/new"));
  EXPECT_EQ(read(dir_ / "objects/new/object.bin"), "moved");
  // The refused move must have left the existing folder's content alone.
  EXPECT_EQ(read(dir_ / "objects/1/0"), "objects/1/0");
}

TEST_P(FolderTest, WalkVisitsEntriesWithoutFollowingLinks) {
  fs::create_symlink(root_ / "outside", dir_ / "linked-folder");
  write(dir_ / "a/b/c/deep.bin", "d");
  std::map<std::string, EntryType> seen;
  ASSERT_TRUE(folder().walk([&](const WalkEntry& entry) {
    seen[entry.path] = entry.type;
    return true;
  }));
  EXPECT_EQ(seen.at("linked-folder"), EntryType::link);
  EXPECT_EQ(seen.at("a/b/c/deep.bin"), EntryType::file);
  // The link is reported as an entry of its own, and nothing beneath its target appears under its
  // name.
  EXPECT_EQ(seen.count("linked-folder/secret.txt"), 0u);

  // a/b/c/deep.bin lies deeper than two levels. The walk then fails instead of leaving entries
  // out, so a caller cannot take a partial listing for a full one.
  auto too_deep = folder().walk([](const WalkEntry&) { return true; }, {.max_depth = 2});
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().message, HasSubstr("nested more than 2 deep"));
}

// Files the user names are opened by path, links on the way allowed.
TEST(UserFile, OnlyRegularFilesAreOpened) {
  std::string pattern = (fs::temp_directory_path() / "user_file_test_XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  write(root / "file.bin", "content");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  fs::create_symlink(root / "file.bin", root / "link-to-file");
  fs::create_symlink(root / "fifo", root / "link-to-fifo");
  // The same link appears with both settings: followed, it opens the file; refused, the link
  // itself counts as not a regular file. The link to the FIFO shows that the type checked is that
  // of the target.
  const struct {
    const char* name;
    LastLink last_link;
    const char* failure;  // empty: opened
  } cases[] = {
      {"file.bin", LastLink::refuse, ""},
      {"link-to-file", LastLink::follow, ""},
      {"link-to-file", LastLink::refuse, "not a regular file"},
      {"fifo", LastLink::refuse, "not a regular file"},
      {"link-to-fifo", LastLink::follow, "not a regular file"},
      {".", LastLink::follow, "not a regular file"},
      {"missing.bin", LastLink::follow, "cannot open: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto file = mirrowpine_manifest::tool::open_user_file(root / c.name, c.last_link);
    if (*c.failure == 0) {
      ASSERT_TRUE(file) << c.name << ": " << file.error().message;
      // "content" is 7 bytes long; through the link, too, the size is the target's and not that of
      // the link.
      EXPECT_EQ(file->size, 7u);
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_THAT(file.error().message, HasSubstr(c.failure)) << c.name;
    }
  }
  fs::remove_all(root);
}

// A file that grows between its opening and its reading is read to its end,
// and found to be more than one piece once it passes a piece's size.
TEST(UserFile, GrowthAfterOpeningIsRead) {
  std::string pattern = (fs::temp_directory_path() / "user_file_test_XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path path = root / "growing.bin";
  // The sizes lie on either side of the 1 MiB piece: 20 bytes fit, while 3 << 19 is 1572864 bytes,
  // or 1.5 MiB, and does not.
  for (const std::size_t grown : {std::size_t{20}, std::size_t{3} << 19}) {
    write(path, "0123456789");
    auto file = mirrowpine_manifest::tool::open_user_file(path, LastLink::refuse);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size, 10u);
    // Rewriting truncates the same file instead of putting a new one in its place, so the file
    // already open sees the new content while its recorded size is still 10.
    write(path, std::string(grown, 'x'));  // truncated, then longer than at opening
    auto piece = mirrowpine_manifest::tool::read_one_piece(*file);
    ASSERT_TRUE(piece);
    if (grown <= (std::size_t{1} << 20)) {
      ASSERT_TRUE(piece->has_value());
      EXPECT_EQ((*piece)->size(), grown);
    } else {
      // Being too large for one piece is not an error: the call succeeds with an empty optional,
      // and the caller has to read some other way.
      EXPECT_FALSE(piece->has_value());
    }
  }
  fs::remove_all(root);
}

// A few files are synced one by one, so a name that is not there fails; past
// the fsync limit they are only counted, and the file system is synced whole.
TEST(DurableLater, NamesFewFilesAndCountsMany) {
  std::string pattern = (fs::temp_directory_path() / "durable_test_XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  write(root / "there.bin", "object");
  const Folder folder = *Folder::open(root);
  // The first round leaves two names to sync; the second adds 10,000 more, enough to pass the
  // limit.
  for (const std::size_t more : {std::size_t{0}, std::size_t{10'000}}) {
    SCOPED_TRACE(more);
    DurableLater files;
    files.add("there.bin");
    files.add("gone.bin");
    // Repeating one name is enough, because size() counts each add and does not merge duplicates.
    for (std::size_t i = 0; i < more; ++i) files.add("gone.bin");
    EXPECT_EQ(files.size(), more + 2);
    const Result<void> durable = make_durable(folder, files);
    if (more == 0) {
      ASSERT_FALSE(durable);
      EXPECT_THAT(durable.error().message, HasSubstr("gone.bin"));
    } else {
      // gone.bin still does not exist, yet this succeeds: once files are only counted, a missing
      // one is no longer noticed here.
      EXPECT_TRUE(durable);
    }
  }
  fs::remove_all(root);
}

TEST(FolderCreate, RefusesAnEmptyPath) {
  auto created = Folder::create("");
  ASSERT_FALSE(created);
  // Checking the text keeps some other failure to create the folder from passing for this refusal.
  EXPECT_THAT(created.error().message, HasSubstr("empty path"));
}

}  // namespace
