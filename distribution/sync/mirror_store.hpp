// Staging a new mirror in DEST so that DEST is at every instant the previous
// mirror or the new one.  Every file is written under a temporary name
// beside its destination, beneath DEST (io/folder.hpp), and checked (an
// object's size as it streams in, then the digest of what its file holds;
// catalogs are checked by the reader before the mirror is committed);
// nothing unchecked ever lands under a final name.  commit() makes every
// staged file durable (durability.hpp), renames the objects into place, then
// the documents in the order they were staged with the last one (the
// manifest) alone at the end, making the folders durable after each step.
// Whatever is not committed is removed when the staging goes (a failure,
// or a stop the caller asked for), but for what the held folders keep for
// the next sync (below); a SIGKILL's leftovers go at the next sync.
//
// An object whose URL DEST does not hold yet goes to that URL as soon as it
// is checked: no client of the previous mirror asks for it, and it survives
// a kill, a stop signal or a failure, so the next sync finds it in place and
// fetches it no more.  Only an object that replaces one (a key-named URL
// whose bytes changed) waits for the commit; it is also linked into the
// verified folder (held_objects.hpp), from which the next sync takes it
// should this one not commit.  The body of an object larger than
// PARTIAL_BODY_MIN_BYTES streams into the partial folder instead of a
// temporary file, and stays there when the sync stops before it is
// complete, so the next sync asks the origin for the rest only.
//
// Objects are fetched in batches: a sink and its temporary file exist for
// one batch; keep_fetched() then keeps only the temporary file's name, in a
// compact list (name_list.hpp), so what a staging holds per object waiting
// for the commit is about the length of that name.  An object placed at its
// URL costs nothing until the commit: its folder is kept, once, and the
// commit's syncfs makes it durable without a list of names (DurableLater).
#pragma once

#include "transfer/body_sink.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "model/listing.hpp"
#include "base/name_list.hpp"
#include "io/durability.hpp"

namespace mirrowpine_manifest::tool {

class MirrorStaging {
 public:
  explicit MirrorStaging(Folder dest);
  MirrorStaging(const MirrorStaging&) = delete;
  MirrorStaging& operator=(const MirrorStaging&) = delete;
  ~MirrorStaging();

  // Whether DEST already holds `object` at its URL, with its size and digest.
  bool holds(const ObjectRef& object) const;
  // Takes `object` from the verified folder, where a sync that did not
  // commit left it, when the file there still has its size and digest:
  // staged as if fetched (at its URL when nothing is there).  False when
  // the folder has no such file.
  Result<bool> take_verified(const ObjectRef& object);
  // A sink that streams `object` to a temporary file, checking it; it lives
  // until keep_fetched() or the staging's end.  Sinks may be written from
  // several threads at once, each sink from one at a time.
  Result<transfer::BodySink*> object_sink(const ObjectRef& object);
  // Every sink made so far has fetched and checked its object: their files
  // are kept, by name, for the commit, and the sinks go.  Those linked into
  // the verified folder are made durable there.
  Result<void> keep_fetched();
  // Stages a whole document.
  Result<void> stage_document(std::string_view url, std::span<const std::uint8_t> bytes);
  // A temporary file for the document at `url`, to be written as the
  // document arrives and then staged with stage_document(file); until then,
  // and unless committed after, it is removed like every temporary file.
  Result<TempFile> document_file(std::string_view url);
  // Stages the document written to `file` (from document_file).
  Result<void> stage_document(TempFile file);
  // Puts everything staged in place (objects whose sinks were not kept are
  // not staged), the last document staged (the manifest) alone at the end;
  // `before_last` runs just before it, and its failure leaves the last
  // document unplaced.
  Result<void> commit(const std::function<Result<void>()>& before_last);

 private:
  struct Sink;
  // Creates the folder `url` goes in, once per folder.
  Result<void> make_parent(std::string_view url);
  // A temporary file for `url`, its folder made first.
  Result<TempFile> temporary_for(std::string_view url);
  Result<void> rename_objects();
  // Renames a checked object's file to its URL when nothing is there
  // (never replacing anything); otherwise leaves it for the commit.
  // Whether it did.
  bool place_if_new(TempFile& file);
  // What becomes of a checked object's file: placed when its URL is free,
  // else kept for the commit beside its URL and linked into the verified
  // folder.  Called from the thread that checks bodies.
  Result<void> hold_checked(Sink& staged);
  // Opens (or creates) the partial body of `object`; none when it may not
  // have one (too small, an unusable digest text, or another transfer of
  // this batch uses the same name).
  std::optional<std::string> partial_for(const ObjectRef& object);
  // Readies `staged` to stream into its partial body `partial`: the bytes
  // it holds already.
  Result<std::uint64_t> open_partial(Sink& staged, const std::string& partial);

  Folder dest_;
  std::vector<std::unique_ptr<Sink>> sinks_;  // the batch being fetched
  std::vector<TempFile> documents_;          // in the order staged
  std::mutex folders_mutex_;
  std::set<std::string> made_folders_;
  std::vector<std::string> created_folders_;  // parents first: those DEST lacked
  bool committed_ = false;
  std::mutex temporaries_mutex_;  // guards the list below
  NameList objects_;              // kept: fetched and checked, not yet renamed
  std::mutex placed_mutex_;  // guards the two members below
  DurableLater placed_;  // by place_if_new: at their URLs, not yet durable
  std::set<std::string> placed_folders_;  // the folders they are in
  std::mutex held_mutex_;  // guards the two members below
  std::set<std::string> partials_;  // partial names of the batch's sinks
  NameList verified_;  // linked into the verified folder, not yet durable
  bool held_folders_made_ = false;  // on the main thread only
};

// True when `found` is the digest `object` gives (its first 16 bytes for a
// truncated one).
bool digest_matches(const ObjectRef& object, const Sha256Digest& found);
// The same for a digest in lowercase hex.
bool digest_text_matches(const ObjectRef& object, std::string_view text);

}  // namespace mirrowpine_manifest::tool
