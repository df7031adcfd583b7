/*
 * Reads the performance-data key of this or a remote machine, keeping the current and previous
 * snapshots and the English counter names and help texts. Initialize runs lazily: the setters
 * clear initialised_, and every reader goes through ReadCurrent, which calls Initialize before it
 * reads the current snapshot. TakeSnapshot moves the current reading to previous and takes a new
 * one, so that rates can compare the two. Each operation runs inside Reported and numbers its
 * steps through p, so a logged error names the failing step before it is passed on.
 */
#include "shared/cmp_performance_data.h"

#include <stdexcept>

#include "shared/cmp_performance_data_internal.h"
#include "shared/ex_registry.h"

namespace kavu::shared {

using detail::Reported;

namespace {

using S = std::string;

// Result used when no remote connector is set, or when the connector succeeds without yielding a
// key.
constexpr uint32_t kErrorBadNetpath = 53;

}  // namespace

TPerformanceData::TPerformanceData(PerformanceDataContext context) : context_(std::move(context)) {}

TPerformanceData::~TPerformanceData() = default;

platform::Clock& TPerformanceData::clock() const {
  return context_.clock != nullptr ? *context_.clock : platform::SystemClock::Instance();
}

void TPerformanceData::SetPerformanceObject(const std::string& value) {
  // Setting the same value keeps the current readings; a change makes the next use reconnect and
  // reread the names.
  if (value == performance_object_) return;
  performance_object_ = value;
  initialised_ = false;
}

void TPerformanceData::SetRemoteMachine(const std::string& value) {
  if (value == remote_machine_) return;
  remote_machine_ = value;
  initialised_ = false;
}

TPerformanceDataSnapshot& TPerformanceData::Current() {
  // Reached when a failed reading left current_ empty; the runtime_error is logged by the caller's
  // Reported.
  if (!current_) throw std::runtime_error("No performance data reading");
  return *current_;
}

template <typename Read, typename Text>
auto TPerformanceData::ReadCurrent(Read&& read, Text&& text) {
  return Reported(
      log(),
      [&](int& p) {
        p = 1;
        Initialize();
        p = 2;
        return read(Current());
      },
      text);
}

void TPerformanceData::Initialize() {
  if (initialised_) return;
  Reported(
      log(),
      [&](int& p) {
        p = 1;
        // Everything is dropped first, so a failure below leaves no readings and initialised_
        // false, and the next call retries from scratch.
        current_.reset();
        previous_.reset();
        performance_key_ = nullptr;
        remote_key_.reset();
        if (context_.registry == nullptr) throw std::runtime_error("No registry");

        p = 2;
        std::string machine;
        if (remote_machine_.empty()) {
          performance_key_ = context_.registry;
        } else {
          // A name without a leading backslash gets two, so "host" becomes \\host, while a name
          // that already starts with a backslash is kept.
          machine = remote_machine_[0] == '\\' ? remote_machine_ : "\\\\" + remote_machine_;
          platform::RegResult r = context_.connect_remote
                                      ? context_.connect_remote(machine, &remote_key_)
                                      : kErrorBadNetpath;
          // The failing code becomes the EOSError that Reported logs and passes on; remote_key_ is
          // reset so that no half-open key is kept.
          if (r != platform::kErrorSuccess || !remote_key_) {
            remote_key_.reset();
            throw EOSError(r != platform::kErrorSuccess ? static_cast<uint32_t>(r)
                                                        : kErrorBadNetpath);
          }
          performance_key_ = remote_key_.get();
        }

        p = 3;
        counter_names_.clear();
        help_texts_.clear();

        p = 4;
        // A remote machine's names come from its own registry when it can be reached.
        std::unique_ptr<platform::Registry> remote_names;
        platform::Registry* names = context_.registry;
        if (!machine.empty() && context_.connect_remote &&
            context_.connect_remote(machine, &remote_names) == platform::kErrorSuccess &&
            remote_names) {
          names = remote_names.get();
        }
        TExRegistry reg(*names, platform::Hive::kLocalMachine, log(), clock());
        reg.OpenKeyReadOnly(platform::kPerflibEnglishKey);
        reg.ReadStrings("Counter", &counter_names_);
        reg.ReadStrings("Help", &help_texts_);

        p = 5;
        // The first reading is taken here so readers have a current snapshot right after
        // Initialize; initialised_ is set only once it succeeds.
        current_ = std::make_unique<TPerformanceDataSnapshot>(*this);
        initialised_ = true;
      },
      [](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceData.Initialize - p = " + p +
               " - message = " + m;
      });
}

void TPerformanceData::TakeSnapshot() {
  Reported(
      log(),
      [&](int& p) {
        p = 1;
        Initialize();
        p = 2;
        // After a failed reading there is no current one; the previous one stays the last
        // good reading.
        if (current_) previous_ = std::move(current_);
        p = 3;
        current_ = std::make_unique<TPerformanceDataSnapshot>(*this);
      },
      [](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceData.TakeSnapshot - p = " + p +
               " message = " + m;
      });
}

int TPerformanceData::GetObjectCount() {
  return ReadCurrent([&](TPerformanceDataSnapshot& s) { return s.GetObjectCount(); },
                     [](const S& p, const S& m) {
                       return "  -  Exception in TPerformanceData.getobjectcount - p = " + p +
                              " - message = " + m;
                     });
}

std::string TPerformanceData::GetObjectName(int i) {
  return ReadCurrent([&](TPerformanceDataSnapshot& s) { return s.GetObjectName(i); },
                     [i](const S& p, const S& m) {
                       return "  -  Exception in TPerformanceData.GetObjectName - index = " +
                              std::to_string(i) + " p = " + p + " - message = " + m;
                     });
}

int TPerformanceData::GetObjectCounterCount(int i) {
  return ReadCurrent(
      [&](TPerformanceDataSnapshot& s) { return s.GetObjectCounterCount(i); },
      [i](const S& p, const S& m) {
        return "  -  Exception in TPerformanceData.GetObjectCounterCount - index = " +
               std::to_string(i) + " - p = " + p + " - message = -" + m;
      });
}

std::string TPerformanceData::GetObjectCounterName(int i, int c) {
  return ReadCurrent(
      [&](TPerformanceDataSnapshot& s) { return s.GetObjectCounterName(i, c); },
      [i, c](const S& p, const S& m) {
        return "  -  Exception in TPerformanceData.getobjectcountername - objectno = " +
               std::to_string(i) + " counterno = " + std::to_string(c) + " - p = " + p +
               " - message = " + m;
      });
}

int TPerformanceData::GetObjectCounterScale(int i, int c) {
  return ReadCurrent(
      [&](TPerformanceDataSnapshot& s) { return s.GetObjectCounterScale(i, c); },
      [i, c](const S& p, const S& m) {
        return "  -  Exception in TPerformanceData.GetObjectCounterScale - objectno = " +
               std::to_string(i) + " counterno = " + std::to_string(c) + " - p = " + p +
               " - message = " + m;
      });
}

int TPerformanceData::GetObjectInstanceCount(int i) {
  return ReadCurrent(
      [&](TPerformanceDataSnapshot& s) { return s.GetObjectInstanceCount(i); },
      [i](const S& p, const S& m) {
        return "  -  Exception in TPerformanceData.GetObjectInstanceCount - index = " +
               std::to_string(i) + " p = " + p + " - message = " + m;
      });
}

std::string TPerformanceData::GetObjectInstanceName(int i, int n) {
  return ReadCurrent(
      [&](TPerformanceDataSnapshot& s) { return s.GetObjectInstanceName(i, n); },
      [i, n](const S& p, const S& m) {
        return "  -  Exception in TPerformanceData.GetObjectInstanceName - objectno = " +
               std::to_string(i) + " instanceno = " + std::to_string(n) + " - p = " + p +
               " - message = " + m;
      });
}

int TPerformanceData::LookupObjectName(uint32_t title_index) {
  return Reported(
      log(),
      [&](int&) {
        const std::string key = std::to_string(title_index);
        const int count = static_cast<int>(counter_names_.size());
        // CounterNames holds pairs, with the index text at even positions and its name after it,
        // so the result is pos + 1; with {"2","A","4","B"}, title 4 gives 3. A missing title
        // returns the count, one past the last entry, and an odd trailing entry is never compared.
        for (int pos = 0; pos < count - 1; pos += 2) {
          if (counter_names_[static_cast<size_t>(pos)] == key) return pos + 1;
        }
        return count;
      },
      [title_index](const S&, const S& m) {
        return "  -  Exception fault in TPerformanceData.LookupObjectName - index = " +
               std::to_string(title_index) + " - message = " + m;
      });
}

}  // namespace kavu::shared
