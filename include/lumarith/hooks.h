// Observability hooks of the lumarith engine.
//
// A caller that embeds the engine may place a MetricsSink and a Tracer in
// Options. With neither set the engine reports nothing and pays only a null
// test per report. Every name and text the engine passes is a string literal
// of the engine, handed over as a view: implementations that keep a name must
// copy it only if they outlive the engine's binary.
//
// Hooks are called on the thread of the operation that reports, possibly from
// several threads at once: sinks and tracers must accept concurrent calls. A
// Span is used by one operation only. The engine does not catch exceptions
// thrown by hooks.

#ifndef LUMARITH_HOOKS_H_
#define LUMARITH_HOOKS_H_

#include <cstdint>
#include <memory>
#include <string_view>

namespace rocksdb {
class Status;
}  // namespace rocksdb

namespace lumarith {

// Receives counters, histogram samples and gauge values by name.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;

  // Adds `delta` to the named counter.
  virtual void Counter(std::string_view name, uint64_t delta) = 0;

  // Records one sample of the named histogram. Every value the engine passes
  // is non-negative; durations are whole microseconds.
  virtual void Histogram(std::string_view name, int64_t value) = 0;

  // Sets the named gauge. The default does nothing, so a sink interested only
  // in counters and histograms need not override it.
  virtual void Gauge(std::string_view name, double value);
};

// One traced operation. Owned solely by the operation that started it, which
// destroys it after calling End exactly once.
class Span {
 public:
  virtual ~Span() = default;

  // Integer attribute; flags are passed as 0 or 1.
  virtual void SetAttribute(std::string_view name, int64_t value) = 0;
  // Text attribute.
  virtual void SetAttribute(std::string_view name, std::string_view value) = 0;
  virtual void AddEvent(std::string_view name) = 0;
  // Called once with the operation's final status.
  virtual void End(const rocksdb::Status& status) = 0;
};

// Opens one span per Put, Get and Delete.
class Tracer {
 public:
  virtual ~Tracer() = default;

  // Returns a new span owned by the caller, or null to leave the operation
  // untraced.
  virtual std::unique_ptr<Span> StartSpan(std::string_view name) = 0;
};

}  // namespace lumarith

#endif  // LUMARITH_HOOKS_H_
