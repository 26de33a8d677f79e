#include "tethra/services/afc_upload.hpp"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "tethra/error.hpp"
#include "vfs/vfs.hpp"

namespace tethra::services::afc {
namespace {

namespace fs = std::filesystem;
using platform::report::Report;

constexpr std::string_view kTarget = "tethra::services::afc";
constexpr std::string_view kMissingName =
    "Expected a file name for an entry of the local folder, but it has none";
constexpr std::string_view kLinkOutside = "A symbolic link in the local folder leads outside it";
constexpr std::string_view kLinkLoop =
    "A symbolic link in the local folder leads back to a folder that holds it";

// Runs one step; its TethraError or file-system error becomes a report made here.
template <class Step>
auto step(Step&& run, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Step>(run)();
  } catch (const TethraError& error) {
    throw Report(error, where);
  } catch (const std::system_error& error) {
    throw Report(error, where);
  }
}

bool is_link(const fs::path& path) {
  std::error_code code;
  return fs::is_symlink(fs::symlink_status(path, code));
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The native file system keeps symbolic links; one that points outside the tree is refused.
// `walk` holds the real folders being uploaded, outermost first.
void check_link(const fs::path& entry, const fs::path& root, const std::vector<fs::path>& walk) {
  std::error_code code;
  if (!fs::is_symlink(fs::symlink_status(entry, code))) return;
  const fs::path target = fs::canonical(entry, code);
  if (code || !is_within(target, root)) throw Report(platform::report::Message{std::string(kLinkOutside)});
  // A link to a folder that the walk is already inside would make the upload recurse for ever,
  // also when it gets there through other links.
  if (!fs::is_directory(target, code)) return;
  for (const fs::path& folder : walk)
    if (is_within(folder, target)) throw Report(platform::report::Message{std::string(kLinkLoop)});
}

// A file is read in pieces of at most this many bytes, into one buffer that serves every file of
// the upload: most files fit one piece and are read whole before their open's reply is waited
// for, and a large one never lies in memory whole.
constexpr std::size_t kPiece = std::size_t{4} * 1024 * 1024;

// The next piece of `file` into `buffer`: up to kPiece bytes, fewer only at the end of the file
// (a file that grows while it is read is read to its end all the same).
std::span<const std::uint8_t> read_piece(vfs::File& file, std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < kPiece) buffer.resize(kPiece);
  std::size_t size = 0;
  while (size < kPiece) {
    const std::size_t got = file.read(std::span(buffer).subspan(size, kPiece - size));
    if (got == 0) break;
    size += got;
  }
  return std::span(buffer).first(size);
}

struct Entry {
  enum class Kind { Folder, Link, File, Failure };
  Kind kind;
  fs::path local;
  std::string remote;
  std::string target;          // of a link
  std::exception_ptr failure;  // a Report
};

// The local tree depth first in listing order, an entry at a time as the upload asks for them, so
// that the walk goes on while the phone works. A failure is the walk's last entry.
class TreeWalk {
 public:
  TreeWalk(const fs::path& local, std::string_view remote) : enter_(Enter{local, std::string(remote)}) {
    std::error_code code;
    root_ = fs::canonical(local, code);
    if (code) root_ = local.lexically_normal();
  }

  std::optional<Entry> next() {
    if (done_) return std::nullopt;
    try {
      return step_on();
    } catch (const Report&) {
      done_ = true;
      return Entry{Entry::Kind::Failure, {}, {}, {}, std::current_exception()};
    }
  }

 private:
  struct Enter {
    fs::path local;
    std::string remote;
  };
  struct Frame {
    vfs::ReadDir listing;
    std::string remote;
  };

  std::optional<Entry> step_on() {
    for (;;) {
      if (enter_) {
        Enter folder = std::move(*enter_);
        enter_.reset();
        vfs::ReadDir listing = step([&] { return vfs::vfs_read_dir(folder.local); });
        std::error_code code;
        folders_.push_back(fs::canonical(folder.local, code));
        frames_.push_back({std::move(listing), folder.remote});
        return Entry{Entry::Kind::Folder, std::move(folder.local), std::move(folder.remote), {}, {}};
      }
      if (frames_.empty()) {
        done_ = true;
        return std::nullopt;
      }
      Frame& frame = frames_.back();
      const auto entry = step([&] { return vfs::vfs_read_dir_next(frame.listing); });
      if (!entry) {
        frames_.pop_back();
        folders_.pop_back();
        continue;
      }
      const fs::path path = vfs::vfs_entry_path(*entry);
      check_link(path, root_, folders_);
      const auto metadata = step([&] { return vfs::vfs_metadata(path); });
      const std::string name = vfs::vfs_path_to_string(path);
      if (name.empty()) throw Report(platform::report::Message{std::string(kMissingName)});
      std::string child = frame.remote + "/" + name;
      if (is_link(path)) {
        // A link inside the tree stays a link on the phone: a code seal records links as links,
        // and a copy of the target in its place would break the seal.
        std::string target = step([&] { return fs::read_symlink(path).string(); });
        return Entry{Entry::Kind::Link, path, std::move(child), std::move(target), {}};
      }
      if (vfs::vfs_metadata_is_dir(*metadata)) {
        enter_ = Enter{path, std::move(child)};
        continue;
      }
      return Entry{Entry::Kind::File, path, std::move(child), {}, {}};
    }
  }

  fs::path root_;
  std::vector<fs::path> folders_;  // the real folders being uploaded, outermost first
  std::vector<Frame> frames_;
  std::optional<Enter> enter_;  // the folder to list next
  bool done_ = false;
};

using Order = AfcPipeline::Order;
constexpr Order kNowhere = std::numeric_limits<Order>::max();

// Each entry of the walk has its place by its index; a file's writes and its close come after its
// open and before the next entry, as in a one-by-one run.
Order place_of(std::uint64_t entry) {
  return entry << 32;
}
constexpr Order kCloseStep = 0xFFFFFFFF;

// Files opened this far ahead of the one being written: the phone answers the next files' opens
// while the current file's data is on its way, so no file waits a round trip for its handle.
// Connections side by side share it, so that none holds back files that another could write.
constexpr std::size_t kOpensAhead = 32;
// Gathered requests go out before a local read this long, which would hold them back.
constexpr std::size_t kFlushBeforeRead = std::size_t{256} * 1024;

struct Placed {
  Entry entry;
  Order place;
};

// Where a lane takes its next entries from, in place order.
class Source {
 public:
  virtual ~Source() = default;
  // The next entry. None: there is none left for this lane, or, unless `wait`, none yet.
  virtual std::optional<Placed> take(const AfcPipeline& pipeline, bool wait) = 0;
  // Whether a lane that got none may ask again.
  virtual bool may_have_more() const { return false; }
};

// The tree as it is walked.
class WalkSource final : public Source {
 public:
  WalkSource(const fs::path& local, std::string_view remote) : walk_(local, remote) {}
  std::optional<Placed> take(const AfcPipeline& pipeline, bool) override {
    const Order place = place_of(entries_);
    if (pipeline.failed_before(place)) return std::nullopt;
    auto entry = walk_.next();
    if (!entry) return std::nullopt;
    ++entries_;
    return Placed{std::move(*entry), place};
  }

 private:
  TreeWalk walk_;
  std::uint64_t entries_ = 0;
};

// The tree's files, handed over while the tree is walked and taken by several lanes at once. No
// file placed at or after a failure that a lane has met is taken any more; each lane writes its
// files in place order, so every file placed before the first failure is written.
class SharedFiles {
 public:
  // Files whose folders the phone has made.
  void add(std::vector<Placed>& files) {
    if (files.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      std::move(files.begin(), files.end(), std::back_inserter(files_));
    }
    files.clear();
    added_.notify_all();
  }
  // No more files come.
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    added_.notify_all();
  }
  std::optional<Placed> take(const AfcPipeline& pipeline, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) added_.wait(lock, [&] { return finished_ || next_ < files_.size(); });
    if (next_ == files_.size()) return std::nullopt;
    Placed& file = files_[next_];
    if (file.place >= limit_ || pipeline.failed_before(file.place)) return std::nullopt;
    ++next_;
    return std::move(file);
  }
  bool may_have_more() const {
    const std::lock_guard lock(mutex_);
    return !finished_ || next_ < files_.size();
  }
  void stop_at(Order place) {
    const std::lock_guard lock(mutex_);
    limit_ = std::min(limit_, place);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::deque<Placed> files_;
  std::size_t next_ = 0;  // the next file to take
  bool finished_ = false;
  Order limit_ = kNowhere;
};

class SharedSource final : public Source {
 public:
  explicit SharedSource(SharedFiles& files) : files_(files) {}
  std::optional<Placed> take(const AfcPipeline& pipeline, bool wait) override {
    return files_.take(pipeline, wait);
  }
  bool may_have_more() const override { return files_.may_have_more(); }

 private:
  SharedFiles& files_;
};

// The uploaded counter and the callback, shared by the lanes: one report at a time.
class Progress {
 public:
  Progress(const std::function<void(double)>& report, std::uint64_t& uploaded, double total)
      : report_(report), uploaded_(uploaded), total_(total) {}
  void add(std::size_t size) {
    const std::lock_guard lock(mutex_);
    uploaded_ += size;
    report_(static_cast<double>(uploaded_) / total_);
  }

 private:
  std::mutex mutex_;
  const std::function<void(double)>& report_;
  std::uint64_t& uploaded_;
  double total_;
};

// Uploads what its source gives over one connection, the requests sent ahead of their replies.
class Lane {
  // A step of the entry placed at `place`. Defined before its uses, for its deduced type.
  template <class Run>
  auto attempt(Order place, Run&& run, std::source_location where = std::source_location::current()) {
    at_ = place;
    return step(std::forward<Run>(run), where);
  }

 public:
  // `ahead`: how many files are opened ahead of the one being written.
  Lane(AfcClient& client, Source& source, Progress& progress, std::size_t ahead)
      : source_(source), pipeline_(client), progress_(progress), ahead_(ahead) {}

  void run() {
    plan();
    while (!opened_.empty()) {
      upload_file(opened_.front());
      opened_.pop_front();
      plan();
    }
    if (failure_) attempt(failure_place_, [&] { pipeline_.fail_at(failure_place_, failure_); });
    step([&] { pipeline_.drain(); });
  }

  // After a failure: a refused request whose reply is still on its way came first, and is
  // reported instead.
  void settle() {
    if (pipeline_.outstanding() > 0) step([&] { pipeline_.drain(); });
  }

  // Where the failure that ended the lane is placed.
  Order failure_place() const noexcept { return std::min(at_, pipeline_.failure_place().value_or(kNowhere)); }

 private:
  struct Opened {
    fs::path local;
    std::string remote;
    Order place;
    AfcPipeline::Ticket ticket = 0;
    std::optional<std::uint64_t> fd;
  };

  // Sends the requests of the entries ahead, up to `ahead_` files not yet written.
  void plan() {
    while (!taken_all_ && opened_.size() < ahead_) {
      // A lane with files of its own to write does not wait for more.
      auto next = source_.take(pipeline_, opened_.empty());
      if (!next) {
        taken_all_ = opened_.empty() || !source_.may_have_more();
        return;
      }
      Entry& entry = next->entry;
      const Order place = next->place;
      switch (entry.kind) {
        case Entry::Kind::Folder:
          attempt(place, [&] { pipeline_.make_dir(entry.remote, place); });
          break;
        case Entry::Kind::Link:
          attempt(place, [&] { pipeline_.make_link(entry.target, entry.remote, place); });
          break;
        case Entry::Kind::File: {
          Opened& file = opened_.emplace_back(
              Opened{std::move(entry.local), std::move(entry.remote), place, 0, std::nullopt});
          file.ticket = attempt(place, [&] {
            return pipeline_.open_handle(
                file.remote, kModeWriteOnly, [&file](std::uint64_t fd) { file.fd = fd; }, place);
          });
          break;
        }
        case Entry::Kind::Failure:
          failure_ = entry.failure;
          failure_place_ = place;
          taken_all_ = true;
          return;
      }
    }
  }

  // The file's first piece is read while the phone works through what is already on its way;
  // only then is its open's reply waited for.
  void upload_file(Opened& file) {
    std::unique_ptr<vfs::File> source;
    std::span<const std::uint8_t> piece;
    Order place = file.place;
    const auto read_next = [&] {
      try {
        if (!source) {
          source = vfs::vfs_open(file.local, vfs::OpenOptions{.read = true});
          if (vfs::vfs_metadata_len(*source->metadata()) >= kFlushBeforeRead)
            attempt(place, [&] { pipeline_.flush(); });
        }
        piece = read_piece(*source, buffer_);
      } catch (const std::system_error& error) {
        const std::exception_ptr failure = std::make_exception_ptr(Report(error));
        try {
          attempt(place + 1, [&] { pipeline_.fail_at(place + 1, failure); });
        } catch (const Report&) {
          // The open descriptor is released unclosed.
          if (file.fd && place == file.place)
            new_afc_file_descriptor(pipeline_.client(), *file.fd, file.remote);
          throw;
        }
      }
    };
    read_next();
    attempt(file.place, [&] { pipeline_.wait_for(file.ticket); });
    // Without a handle the open, or a request before it, failed.
    if (!file.fd) step([&] { pipeline_.drain(); });
    if (!file.fd)
      throw Report(TethraError::unexpected_response("AFC FileOpen was answered without a file handle"));
    std::shared_ptr<AfcFileDescriptor> descriptor =
        new_afc_file_descriptor(pipeline_.client(), *file.fd, file.remote);
    for (;;) {
      for (std::size_t offset = 0; offset < piece.size(); offset += kWriteChunk) {
        const auto chunk = piece.subspan(offset, std::min(kWriteChunk, piece.size() - offset));
        ++place;
        attempt(place, [&] {
          pipeline_.write(
              *descriptor, chunk, [this, size = chunk.size()] { progress_.add(size); }, place);
        });
      }
      // A large request goes out as it is made, so the buffer is free again.
      if (piece.size() < kPiece) break;
      read_next();
    }
    attempt(file.place + kCloseStep,
            [&] { pipeline_.close(std::move(descriptor), file.place + kCloseStep); });
  }

  Source& source_;
  std::deque<Opened> opened_;  // sent ahead, oldest first; the pipeline's callbacks fill them
  AfcPipeline pipeline_;
  Progress& progress_;
  const std::size_t ahead_;
  std::vector<std::uint8_t> buffer_;  // the piece being sent
  bool taken_all_ = false;
  std::exception_ptr failure_;  // the walk's own, at failure_place_
  Order failure_place_ = 0;
  Order at_ = kNowhere;  // the place of the step last attempted
};

struct Outcome {
  Order place = kNowhere;
  std::exception_ptr failure;  // a Report
};

// Runs a lane to its end; a failure is kept with its place, once the replies on their way are in.
Outcome run_lane(AfcClient& client, Source& source, Progress& progress, std::size_t ahead = kOpensAhead) {
  Lane lane(client, source, progress, ahead);
  try {
    lane.run();
    return {};
  } catch (const Report&) {
    Outcome outcome{kNowhere, std::current_exception()};
    try {
      lane.settle();
    } catch (const Report&) {
      outcome.failure = std::current_exception();
    }
    outcome.place = lane.failure_place();
    return outcome;
  }
}

// Files are handed to the other connections in runs of this many, each once the phone has
// made every folder before them.
constexpr std::size_t kHandOver = 64;

// Walks the tree, making its folders and links over `client`, and hands its files to `shared` as
// it goes; once it is done, no more come. `first_run` is called when the first run of files is
// handed over: a tree with fewer files than that needs no more connections.
Outcome make_folders(AfcClient& client, const fs::path& local, std::string_view remote, SharedFiles& shared,
                     const std::function<void()>& first_run) {
  struct Finish {
    SharedFiles& shared;
    ~Finish() { shared.finish(); }
  } finish{shared};
  AfcPipeline pipeline(client);
  TreeWalk walk(local, remote);
  std::vector<Placed> walked;  // files whose folders may not be made yet
  bool handed_over = false;
  Order at = kNowhere;
  try {
    for (std::uint64_t index = 0;; ++index) {
      at = place_of(index);
      auto entry = pipeline.failed_before(at) ? std::nullopt : walk.next();
      if (!entry) break;
      switch (entry->kind) {
        case Entry::Kind::Folder:
          step([&] { pipeline.make_dir(entry->remote, at); });
          break;
        case Entry::Kind::Link:
          step([&] { pipeline.make_link(entry->target, entry->remote, at); });
          break;
        case Entry::Kind::File:
          walked.push_back({std::move(*entry), at});
          if (walked.size() == kHandOver) {
            step([&] { pipeline.drain(); });
            shared.add(walked);
            if (!std::exchange(handed_over, true)) first_run();
          }
          break;
        case Entry::Kind::Failure:
          step([&] { pipeline.fail_at(at, entry->failure); });
      }
    }
    step([&] { pipeline.drain(); });
    shared.add(walked);
    return {};
  } catch (const Report&) {
    Outcome outcome{kNowhere, std::current_exception()};
    if (pipeline.outstanding() > 0) {
      try {
        step([&] { pipeline.drain(); });
      } catch (const Report&) {
        outcome.failure = std::current_exception();
      }
    }
    // Every folder before the failure is made; so the files before it can still be written.
    outcome.place = std::min(at, pipeline.failure_place().value_or(kNowhere));
    shared.stop_at(outcome.place);
    shared.add(walked);
    return outcome;
  }
}

// Folders and links over `client`, as the tree is walked; the files, each over whichever
// connection takes it next, once its folder is there. The other connections are opened once the
// tree has shown more files than are handed over at once. The failure reported is the one placed
// first.
void upload_side_by_side(AfcClient& client, const fs::path& local, std::string_view remote,
                         Progress& progress, const AfcConnect& connect, std::size_t more) {
  SharedFiles shared;
  const std::size_t ahead = std::max<std::size_t>(kOpensAhead / (more + 1), 4);
  std::vector<Outcome> outcomes(more + 2);
  std::vector<std::exception_ptr> crashes(more);
  {
    std::vector<std::jthread> lanes;
    const auto open_lanes = [&] {
      for (std::size_t lane = 0; lane < more; ++lane)
        lanes.emplace_back([&, lane] {
          try {
            std::optional<AfcClient> extra;
            try {
              extra.emplace(connect());
            } catch (const TethraError& error) {
              platform::log::debug(kTarget,
                                   "Uploading over fewer connections: another could not be opened ({})",
                                   error.what());
              return;
            }
            SharedSource source(shared);
            outcomes[lane + 2] = run_lane(*extra, source, progress, ahead);
            shared.stop_at(outcomes[lane + 2].place);
          } catch (...) {
            crashes[lane] = std::current_exception();
          }
        });
    };
    outcomes[0] = make_folders(client, local, remote, shared, open_lanes);
    SharedSource source(shared);
    outcomes[1] = run_lane(client, source, progress, ahead);
    shared.stop_at(outcomes[1].place);
  }
  for (const std::exception_ptr& crash : crashes)
    if (crash) std::rethrow_exception(crash);
  const auto first = std::min_element(outcomes.begin(), outcomes.end(),
                                      [](const Outcome& a, const Outcome& b) { return a.place < b.place; });
  if (first->failure) std::rethrow_exception(first->failure);
}

}  // namespace

void afc_remove_all(AfcClient& client, std::string_view remote) {
  if (remote.empty() || remote.find("..") != std::string_view::npos) throw TethraError::invalid_argument();
  afc_send_packet(client,
                  afc_build_packet(client, kRemovePathAndContents, {remote.begin(), remote.end()}, {}));
  try {
    afc_read_packet(client);
  } catch (const TethraError& error) {
    const auto* code = error.payload_if<AfcErrorCode>();
    if (error.kind() != TethraError::Kind::Afc || code == nullptr || *code != AfcErrorCode::ObjectNotFound)
      throw;
  }
}

void afc_upload(AfcClient& client, const fs::path& local, std::string_view remote,
                const std::function<void(double)>& progress, std::uint64_t& uploaded, double total,
                const AfcConnect& connect, std::size_t more) {
  Progress shared_progress(progress, uploaded, total);
  if (connect && more > 0) {
    upload_side_by_side(client, local, remote, shared_progress, connect, more);
    return;
  }
  WalkSource source(local, remote);
  const Outcome outcome = run_lane(client, source, shared_progress);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
}

}  // namespace tethra::services::afc
