/*
 * Reads counter values out of performance data snapshots and turns them into numbers or text for
 * display. GetCounterResult finds a counter's data position in the current snapshot. Plain number
 * and text types are read directly by RawNumber and RawText. Every other type goes through
 * ComputeCounter, which combines the current and previous snapshot (delta, base counter, timer,
 * frequency) and then scales by the display flags. TPerformanceDataResult::GetValue asks its
 * parent to refresh the value and accumulates min, max, sum and count across calls until Reset
 * clears them.
 */
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/perfdata/perf_layout.h"
#include "shared/cmp_performance_data.h"
#include "shared/cmp_performance_data_internal.h"

namespace kavu::shared {

namespace perf = platform::perf;
using detail::Reported;
using Snapshot = TPerformanceDataSnapshot;

namespace {

using S = std::string;

bool IsNone(const TCounterValue& v) { return std::holds_alternative<std::monostate>(v); }
bool IsNumber(const TCounterValue& v) {
  return std::holds_alternative<int32_t>(v) || std::holds_alternative<double>(v);
}
// Only the two numeric kinds convert; callers check IsNone first, so text or none reaching here
// throws.
double AsDouble(const TCounterValue& v) {
  if (const int32_t* i = std::get_if<int32_t>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) return *d;
  throw std::invalid_argument("Counter value is not a number");
}

// Arithmetic by the kinds of the operands: integers stay integers (a difference wraps as
// the 32-bit counters it comes from do; a product too large for 32 bits becomes a double),
// anything with a double is a double, and none gives none.
TCounterValue Sub(const TCounterValue& a, const TCounterValue& b) {
  if (IsNone(a) || IsNone(b)) return {};
  if (std::holds_alternative<int32_t>(a) && std::holds_alternative<int32_t>(b)) {
    // Subtracting as unsigned gives the wrapped difference: a 32-bit counter that went from
    // 0xFFFFFFFF (held as -1) to 2 yields 2 - (-1) taken modulo 2^32, which is 3.
    return static_cast<int32_t>(static_cast<uint32_t>(std::get<int32_t>(a)) -
                                static_cast<uint32_t>(std::get<int32_t>(b)));
  }
  return AsDouble(a) - AsDouble(b);
}

TCounterValue Mul(const TCounterValue& a, const TCounterValue& b) {
  if (IsNone(a) || IsNone(b)) return {};
  if (std::holds_alternative<int32_t>(a) && std::holds_alternative<int32_t>(b)) {
    // The product of two 32-bit values always fits in 64 bits; 100000 * 100000 = 10000000000
    // exceeds the int32 range and comes back as a double.
    int64_t p = int64_t{std::get<int32_t>(a)} * std::get<int32_t>(b);
    if (p >= std::numeric_limits<int32_t>::min() && p <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(p);
    return static_cast<double>(p);
  }
  return AsDouble(a) * AsDouble(b);
}

TCounterValue Div(const TCounterValue& a, const TCounterValue& b) {
  // None is returned before the divisor is examined, so a none divisor never raises the
  // division-by-zero error; any other result is a double.
  if (IsNone(a) || IsNone(b)) return {};
  double d = AsDouble(b);
  if (d == 0) throw std::domain_error("Division by zero");
  return AsDouble(a) / d;
}

// Text and none are never zero.
bool IsZero(const TCounterValue& v) { return IsNumber(v) && AsDouble(v) == 0; }

// Zero-padded uppercase hex of fixed width: Hex(255, 8) gives "000000FF".
std::string Hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Reads the type word of the counter definition at byte offset def; U32 throws out_of_range when
// def lies past the buffer.
uint32_t DefType(Snapshot& s, size_t def) {
  return s.U32(def + offsetof(perf::PerfCounterDefinition, CounterType));
}

// The raw number of a counter type at a data position (kNone: no data). A value that
// cannot be read counts as 0.
TCounterValue RawNumber(const Snapshot& s, uint32_t type, size_t pos) {
  // Zero-type counters are 0 without reading, and text types are none here because RawText handles
  // them. Hex-subtype numbers return a string and skip the /1000 step below. A 32-bit value keeps
  // its bits as int32, so raw values at or above 2^31 appear negative and Sub's wrap still
  // applies; a 64-bit value becomes a double. Sizes other than dword and large give none.
  const uint32_t kind = type & perf::kTypeMask;
  if (kind == perf::kTypeZero) return int32_t{0};
  if (kind == perf::kTypeText) return {};
  const bool hex = kind == perf::kTypeNumber && (type & perf::kSubtypeMask) == perf::kNumberHex;
  TCounterValue v;
  switch (type & perf::kSizeMask) {
    case perf::kSizeDword: {
      uint32_t raw = 0;
      try {
        // A missing position or a read past the buffer both yield 0 rather than an error, so a
        // counter with no data position reads as 0.
        if (pos != Snapshot::kNone) raw = s.U32(pos);
      } catch (const std::out_of_range&) {
        raw = 0;
      }
      if (hex) return Hex(raw, 8);
      v = static_cast<int32_t>(raw);
      break;
    }
    case perf::kSizeLarge: {
      int64_t raw = 0;
      try {
        if (pos != Snapshot::kNone) raw = s.I64(pos);
      } catch (const std::out_of_range&) {
        raw = 0;
      }
      if (hex) return Hex(static_cast<uint64_t>(raw), 16);
      v = static_cast<double>(raw);
      break;
    }
    default:
      return {};
  }
  // Decimal-by-1000 subtype: a raw 2500 is returned as 2.5.
  if (kind == perf::kTypeNumber && (type & perf::kSubtypeMask) == perf::kNumberDec1000)
    return AsDouble(v) / 1000;
  return v;
}

// A text counter: a 32-bit byte count, then ANSI or UTF-16 text.
TCounterValue RawText(const Snapshot& s, uint32_t type, size_t pos) {
  // No position gives an empty string. The length check is written as a subtraction so pos + 4 +
  // length cannot overflow; a declared length reaching past the buffer throws.
  if (pos == Snapshot::kNone) return std::string();
  uint32_t length = s.U32(pos);
  const auto& b = s.Buffer();
  if (pos + 4 > b.size() || b.size() - pos - 4 < length)
    throw std::out_of_range("Text beyond the performance data block");
  const uint8_t* at = b.data() + pos + 4;
  std::string text;
  // ANSI text takes length bytes as they are; UTF-16 text takes length / 2 units, so an odd final
  // byte is dropped. Either way the text ends at its first NUL.
  if ((type & perf::kSubtypeMask) == perf::kTextAscii) {
    text.assign(reinterpret_cast<const char*>(at), length);
  } else {
    text = detail::Utf8FromUtf16Le(at, length / 2);
  }
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// Units depend on the display flag alone; other display flags give no units.
std::string UnitsOf(uint32_t type) {
  switch (type & perf::kDisplayMask) {
    case perf::kDisplayPerSec:
      return "/sec";
    case perf::kDisplayPercent:
      return "%";
    case perf::kDisplaySeconds:
      return "secs";
  }
  return "";
}

// True when `a` orders before `b`: numbers by value, texts as text; other pairs never.
bool Less(const TCounterValue& a, const TCounterValue& b) {
  // Mixed number/text pairs and anything with none compare false both ways, so min and max keep
  // whichever kind they first held.
  if (IsNumber(a) && IsNumber(b)) return AsDouble(a) < AsDouble(b);
  const auto* x = std::get_if<std::string>(&a);
  const auto* y = std::get_if<std::string>(&b);
  return x != nullptr && y != nullptr && *x < *y;
}

}  // namespace

// Text must parse completely with strtod: "12.5" gives 12.5, while "12a" or an empty string
// throws. None throws; numbers convert directly.
double CounterValueToDouble(const TCounterValue& value) {
  if (const auto* t = std::get_if<std::string>(&value)) {
    char* end = nullptr;
    double d = std::strtod(t->c_str(), &end);
    if (t->empty() || *end != '\0') throw std::invalid_argument("Counter text is not a number");
    return d;
  }
  if (IsNone(value)) throw std::invalid_argument("Counter has no value");
  return AsDouble(value);
}

// Works in a fixed order: raw value, delta against prev for delta types, base counter, division by
// elapsed time or by base according to subtype, elapsed-time computation, inverse, then display
// scaling. pos, obj and def locate the counter in cur; prev_pos and prev_obj locate it in prev;
// prev_instance is the matched instance in prev.
TCounterValue TPerformanceData::ComputeCounter(Snapshot& cur, Snapshot& prev,
                                               const TPerformanceDataResult& r, int prev_instance,
                                               size_t pos, size_t obj, size_t def, size_t prev_pos,
                                               size_t prev_obj) {
  const uint32_t type = DefType(cur, def);
  const uint32_t subtype = type & perf::kSubtypeMask;
  TCounterValue v = RawNumber(cur, type, pos);
  TCounterValue base;  // none: missing

  // The base of a fraction is the next counter, when that one is a base counter.
  auto base_of = [&](Snapshot& s, int instance, size_t* out_pos) -> std::optional<uint32_t> {
    size_t o, d;
    // The base is looked up as the counter at counter_index_ + 1 of the same object and instance.
    // When that instance has no data, GetRawData resets both outputs to kNone, so only the
    // definition is checked and the returned position stays kNone, which RawNumber reads as 0.
    size_t p = s.GetRawData(r.object_index_, r.counter_index_ + 1, instance, &o, &d);
    if (d == Snapshot::kNone) {
      // The instance may be missing in this reading while the definition exists.
      d = s.GetObjectCounterHeader(r.object_index_, r.counter_index_ + 1);
      if (d == Snapshot::kNone) return std::nullopt;
    }
    uint32_t t = DefType(s, d);
    // A following counter that is not of the base subtype means no base; base then stays none and
    // a fraction yields 0.
    if ((t & perf::kSubtypeMask) != perf::kCounterBase) return std::nullopt;
    *out_pos = p;
    return t;
  };

  // Delta types subtract the previous reading first. A delta-base counter also subtracts the
  // previous base, but only when both snapshots have a base counter after it; a plain fraction
  // uses the current base as read.
  if (type & (perf::kDeltaCounter | perf::kDeltaBase)) {
    v = Sub(v, RawNumber(prev, type, prev_pos));
    if (type & perf::kDeltaBase) {
      size_t cur_base = Snapshot::kNone, prev_base = Snapshot::kNone;
      std::optional<uint32_t> t = base_of(cur, r.instance_index_, &cur_base);
      std::optional<uint32_t> pt = base_of(prev, prev_instance, &prev_base);
      if (t && pt) base = Sub(RawNumber(cur, *t, cur_base), RawNumber(prev, *pt, prev_base));
    }
  } else if (subtype == perf::kCounterFraction) {
    size_t cur_base = Snapshot::kNone;
    if (std::optional<uint32_t> t = base_of(cur, r.instance_index_, &cur_base))
      base = RawNumber(cur, *t, cur_base);
  }

  // Picks the clock by timer flag: the block's tick or 100 ns time, or the object's own time
  // (finding the object header when obj is kNone). Any other timer value gives 0, which the rate
  // case below turns into a 0 result.
  auto time_of = [&](Snapshot& s, size_t object) -> double {
    switch (type & perf::kTimerMask) {
      case perf::kTimerTick:
        return static_cast<double>(s.I64(offsetof(perf::PerfDataBlock, PerfTime)));
      case perf::kTimer100Ns:
        return static_cast<double>(s.I64(offsetof(perf::PerfDataBlock, PerfTime100nSec)));
      case perf::kObjectTimer:
        if (object == Snapshot::kNone) object = s.GetObjectHeader(r.object_index_);
        if (object == Snapshot::kNone) throw std::runtime_error("No object header");
        return static_cast<double>(s.I64(object + offsetof(perf::PerfObjectType, PerfTime)));
    }
    return 0;
  };

  switch (subtype) {
    case perf::kCounterRate:
    case perf::kCounterQueuelen: {
      // Example: a delta of 500 over a time delta of 1000 gives 0.5; a per-second display then
      // multiplies by the block frequency, e.g. 0.5 * 1000 = 500. Non-delta rates divide by the
      // current time alone, and a zero time gives integer 0 instead of throwing.
      double d = time_of(cur, obj);
      if (type & perf::kDeltaCounter) d -= time_of(prev, prev_obj);
      v = d == 0 ? TCounterValue(int32_t{0}) : Div(v, d);
      break;
    }
    case perf::kCounterFraction:
      // Zero numerator, missing base or zero base give integer 0; otherwise 30 over a base of 120
      // gives 0.25, shown as 25 under the percent display.
      v = IsZero(v) || IsNone(base) || IsZero(base) ? TCounterValue(int32_t{0}) : Div(v, base);
      break;
    case perf::kCounterElapsed: {
      // Elapsed time is the clock minus the raw start value, divided by the object's frequency for
      // object timers and by 1 otherwise.
      double d = time_of(cur, obj);
      double f = (type & perf::kTimerMask) == perf::kObjectTimer
                     ? static_cast<double>(cur.I64(obj + offsetof(perf::PerfObjectType, PerfFreq)))
                     : 1.0;
      v = Div(Sub(d, v), f);
      break;
    }
    default:
      break;
  }
  // Inverse counters take 1 - v, so a fraction of 0.25 becomes 0.75 (75 as a percent).
  if (type & perf::kInverseCounter) v = Sub(int32_t{1}, v);
  // The block frequency is read for every computed counter, even when no display flag uses it.
  const double freq = static_cast<double>(cur.I64(offsetof(perf::PerfDataBlock, PerfFreq)));
  switch (type & perf::kDisplayMask) {
    case perf::kDisplayPerSec:
      v = Mul(v, freq);
      break;
    case perf::kDisplayPercent:
      v = Mul(v, int32_t{100});
      break;
    case perf::kDisplaySeconds:
      v = Div(v, freq);
      break;
  }
  return v;
}

// Value and units are cleared first, so a counter whose definition is missing, or any exception
// after Initialize, leaves the result empty; this method does not pass those exceptions on.
void TPerformanceData::GetCounterResult(TPerformanceDataResult& r) {
  Initialize();
  r.value_ = std::monostate{};
  r.units_.clear();
  try {
    size_t obj, def;
    size_t pos =
        Current().GetRawData(r.object_index_, r.counter_index_, r.instance_index_, &obj, &def);
    if (def == Snapshot::kNone) return;
    uint32_t type = DefType(Current(), def);
    TCounterValue v;
    switch (type & perf::kTypeMask) {
      case perf::kTypeNumber:
      case perf::kTypeZero:
        v = RawNumber(Current(), type, pos);
        break;
      case perf::kTypeText:
        v = RawText(Current(), type, pos);
        break;
      default: {
        // Computed types need two snapshots. With no previous one, TakeSnapshot is called and the
        // lookup is repeated on Current(); the code below dereferences previous_, so TakeSnapshot
        // must leave it set.
        if (!previous_) {
          TakeSnapshot();
          pos = Current().GetRawData(r.object_index_, r.counter_index_, r.instance_index_, &obj,
                                     &def);
          if (def == Snapshot::kNone) return;
          type = DefType(Current(), def);
        }
        // PredecessorOf gives the index of the same instance in the previous snapshot: matched by
        // process id for the Process object, otherwise the same index.
        const int prev_instance =
            Current().PredecessorOf(r.object_index_, r.instance_index_, *previous_);
        // A process seen for the first time has no delta yet.
        if (prev_instance < 0 && (type & (perf::kDeltaCounter | perf::kDeltaBase))) return;
        size_t prev_obj, prev_def;
        // For a non-delta type with no predecessor, prev_instance is -1, and for an object with
        // instances GetRawData then returns kNone positions, which RawNumber reads as 0.
        size_t prev_pos = previous_->GetRawData(r.object_index_, r.counter_index_, prev_instance,
                                                &prev_obj, &prev_def);
        try {
          v = ComputeCounter(Current(), *previous_, r, prev_instance, pos, obj, def, prev_pos,
                             prev_obj);
        } catch (const std::exception&) {
          // The inner handler only logs; the outer catch below still clears the result.
          ReportComponentError(log(), "  -  Exception in GetCounterResult");
          throw;
        }
      }
    }
    r.value_ = std::move(v);
    if (!IsNone(r.value_)) r.units_ = UnitsOf(type);
  } catch (const std::exception&) {
    r.value_ = std::monostate{};
    r.units_.clear();
  }
}

int TPerformanceData::PreviousInstanceIndex(int object_index, int instance_index) {
  Initialize();
  // Returns -1 unless both snapshots exist and object_index is within the previous snapshot's
  // objects.
  if (!previous_ || !current_ || object_index < 0 || object_index >= previous_->GetObjectCount()) {
    return -1;
  }
  const int n = current_->PredecessorOf(object_index, instance_index, *previous_);
  // PredecessorOf returns n unchanged when ids are not used, so the result is checked against the
  // previous instance count: instance 7 with only 5 previous instances gives -1.
  return n >= 0 && n < previous_->GetObjectInstanceCount(object_index) ? n : -1;
}

// Clears only the accumulated statistics; value_ and units_ keep the last reading.
void TPerformanceDataResult::Reset() {
  min_ = std::monostate{};
  max_ = std::monostate{};
  sum_ = 0;
  has_values_ = false;
  count_ = 0;
}

int TPerformanceDataResult::GetScale() {
  // A fixed scale_ is returned unless scale_from_counter_ is set; without a parent the counter's
  // scale is 0. Lookup failures are logged with object and counter numbers and passed on.
  if (!scale_from_counter_) return scale_;
  if (parent_ == nullptr) return 0;
  return Reported(
      parent_->log(),
      [&](int& p) {
        p = 1;
        return parent_->GetObjectCounterScale(object_index_, counter_index_);
      },
      [this](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataResult.GetScale - objectno = " +
               std::to_string(object_index_) + " counterno = " + std::to_string(counter_index_) +
               " - p = " + p + " - message = " + m;
      });
}

TCounterValue TPerformanceDataResult::GetValue() {
  // Refreshes value_ through the parent, logging and passing on any exception; without a parent
  // the stored value is counted again.
  if (parent_ != nullptr) {
    Reported(
        parent_->log(),
        [&](int& p) {
          p = 1;
          parent_->GetCounterResult(*this);
        },
        [](const S& p, const S& m) {
          return "  -  Exception in TPerformanceDataResult.GetValue - p = " + p +
                 " - message = " + m;
        });
  }
  // Statistics grow only for non-none values. Example: readings 3, "x", 5 give min 3, max 5, sum
  // 8, count 3, because text never orders against numbers and adds nothing to sum.
  if (!IsNone(value_)) {
    if (IsNone(min_) || Less(value_, min_)) min_ = value_;
    if (IsNone(max_) || Less(max_, value_)) max_ = value_;
    if (IsNumber(value_)) {
      sum_ += AsDouble(value_);
      has_values_ = true;
    }
    ++count_;
  }
  return value_;
}

}  // namespace kavu::shared
