#pragma once
// The WebAssembly engine under the plug-in host, behind plain standard types. The interpreter's own
// headers only compile as C++17, so they stay inside wasm_runtime.cpp; this header must stay C++17 too.
//
// The interpreter has no fuel and no memory cap of its own. `compile` adds both to the module itself:
// a fuel counter charged at every function entry and loop header (by the size of the code that runs
// until the next charge), and every `memory.grow` routed through a check against the memory limit.
// A call that runs dry or grows past the limit traps.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::plugins::runtime {

struct Limits {
  uint64_t max_memory_bytes = 0;  // largest size of the instance's memory
  uint64_t fuel = 0;              // budget of one call, instantiation and start function included
};

// A validated, metered module; immutable, shared by concurrent calls.
class CompiledModule;

// Compiles `bytes` with the limits baked in. Null with `error` set when the bytes are not a valid
// module (or one this engine does not run).
std::shared_ptr<const CompiledModule> compile(std::string_view bytes, const Limits& limits,
                                              std::string& error);

// The calling instance's exported memory, as a host function sees it.
class Memory {
 public:
  virtual ~Memory() = default;
  // Copies [offset, offset + length) into `out`; false when any of it lies outside the memory
  // (a negative offset or length included).
  virtual bool read(int32_t offset, int32_t length, std::string& out) const = 0;
  // Writes one data block (32-bit little-endian byte count, then the bytes) at the block offset:
  // past the arguments, rounded up to 4. Answers that offset, or -1 (writing nothing) when the
  // memory is too small for the block.
  virtual int32_t write_block(std::string_view bytes) = 0;
};

// The engine's text for an access outside a memory.
inline constexpr const char* kOutOfBoundsAccess = "out of bounds memory access";

struct HostOutcome {
  bool ok = true;
  int32_t value = 0;  // the result, for functions that have one
  std::string error;  // when not ok: the plug-in traps with this text
};

// One function the host offers in import module "env". Parameters and result are 32-bit integers.
struct HostFunction {
  std::string name;
  size_t params = 0;
  bool has_result = false;
  // `memory` is null when the instance exports no memory called "memory".
  std::function<HostOutcome(Memory* memory, const std::vector<int32_t>& args)> call;
};

struct CallOutcome {
  bool ok = false;
  std::string output;  // plugin_execute's output block (empty for a result of 0)
  std::string error;   // when not ok
};

// One plug-in call on a fresh instance: instantiate against `imports` (any other import fails),
// run the start function and `plugin_init` (non-zero fails), write `args` at offset 0 of "memory",
// run `plugin_execute(0, len)` and read its output block, cut to `output_cap` bytes. Nothing
// survives the call.
CallOutcome run(const CompiledModule& module, std::string_view args, const std::vector<HostFunction>& imports,
                size_t output_cap);

}  // namespace qv::plugins::runtime
