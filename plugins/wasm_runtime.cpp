// Built as C++17 (see plugins/CMakeLists.txt): the interpreter's headers do not compile as C++20.
#include "plugins/wasm_runtime.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>

namespace qv::plugins::runtime {

namespace interp = wabt::interp;

namespace {

// WebAssembly sizes and grows memory in pages of 64 KiB, while the limits are given in bytes.
constexpr uint64_t kPageBytes = 65536;

// Values of the stop global: why the instance trapped on purpose.
enum Stop : uint32_t { kRunning = 0, kOutOfFuel = 1, kMemoryLimit = 2 };

}  // namespace

// What `compile` hands to `run`. The indexes count within the rewritten module; they match the
// instance's own lists because metering only appends globals and functions and never renumbers
// existing ones.
class CompiledModule {
 public:
  interp::ModuleDesc desc;
  Limits limits;
  wabt::Index stop_global = 0;  // index of the i32 global telling why a trap was ours
  bool has_start = false;       // the start function is run by `run`, after instantiation
  wabt::Index start_func = 0;
};

namespace {

// ---- metering ----

using wabt::ExprList;

// Builds a node of type T but returns it as the base pointer, the form in which the nodes are
// appended to an ExprList.
template <class T, class... Args>
std::unique_ptr<wabt::Expr> make(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...);
}

wabt::Var index_var(wabt::Index i) {
  return wabt::Var(i, wabt::Location());
}

// The instructions that run between two charges: everything of this body except the bodies of the
// loops inside it, which charge on their own. Both arms of an `if` count, erring high.
uint64_t weigh(const ExprList& exprs) {
  // A `local.get`, an `if` with 2 instructions in one arm and 3 in the other, and a loop weigh 1 +
  // (1 + 2 + 3) + 1 = 8. The loop counts as one instruction here, whatever its body holds.
  uint64_t n = 0;
  for (const wabt::Expr& e : exprs) {
    ++n;
    switch (e.type()) {
      case wabt::ExprType::Block:
        n += weigh(wabt::cast<wabt::BlockExpr>(&e)->block.exprs);
        break;
      case wabt::ExprType::If: {
        auto* i = wabt::cast<wabt::IfExpr>(&e);
        n += weigh(i->true_.exprs) + weigh(i->false_);
        break;
      }
      case wabt::ExprType::Try: {
        auto* t = wabt::cast<wabt::TryExpr>(&e);
        n += weigh(t->block.exprs);
        for (const auto& c : t->catches) n += weigh(c.exprs);
        break;
      }
      default:
        break;
    }
  }
  return n;
}

// Indexes of the items added to the module. They are fixed before the items exist, so the items
// must be appended in the matching order.
struct Metering {
  wabt::Index fuel_global;
  wabt::Index stop_global;
  wabt::Index grow_func;
};

// if (fuel < cost) { stop = out of fuel; unreachable } fuel -= cost
ExprList charge(const Metering& m, uint64_t cost) {
  ExprList out;
  out.push_back(make<wabt::GlobalGetExpr>(index_var(m.fuel_global)));
  out.push_back(make<wabt::ConstExpr>(wabt::Const::I64(cost)));
  out.push_back(make<wabt::CompareExpr>(wabt::Opcode::I64LtU));
  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(make<wabt::ConstExpr>(wabt::Const::I32(kOutOfFuel)));
  // The global has to be set before `unreachable`: the trap itself carries only the engine's
  // general text, and `run` reads this value afterwards to learn the cause.
  trap->true_.exprs.push_back(make<wabt::GlobalSetExpr>(index_var(m.stop_global)));
  trap->true_.exprs.push_back(make<wabt::UnreachableExpr>());
  out.push_back(std::move(trap));
  out.push_back(make<wabt::GlobalGetExpr>(index_var(m.fuel_global)));
  out.push_back(make<wabt::ConstExpr>(wabt::Const::I64(cost)));
  out.push_back(make<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  out.push_back(make<wabt::GlobalSetExpr>(index_var(m.fuel_global)));
  return out;
}

void meter_body(const Metering& m, ExprList& exprs);

// Walks code already covered by the charge of the enclosing body. Blocks, `if` arms and `try`
// parts are only searched, since they add no repetition of their own; a loop goes back to
// `meter_body` for a separate charge.
void meter_nested(const Metering& m, ExprList& exprs) {
  for (auto it = exprs.begin(); it != exprs.end(); ++it) {
    switch (it->type()) {
      case wabt::ExprType::Loop:
        meter_body(m, wabt::cast<wabt::LoopExpr>(&*it)->block.exprs);
        break;
      case wabt::ExprType::Block:
        meter_nested(m, wabt::cast<wabt::BlockExpr>(&*it)->block.exprs);
        break;
      case wabt::ExprType::If: {
        auto* i = wabt::cast<wabt::IfExpr>(&*it);
        meter_nested(m, i->true_.exprs);
        meter_nested(m, i->false_);
        break;
      }
      case wabt::ExprType::Try: {
        auto* t = wabt::cast<wabt::TryExpr>(&*it);
        meter_nested(m, t->block.exprs);
        for (auto& c : t->catches) meter_nested(m, c.exprs);
        break;
      }
      case wabt::ExprType::MemoryGrow: {
        const wabt::Location loc = it->loc;
        // The call takes one i32 and returns one i32 just as `memory.grow` does, so the
        // surrounding code stays valid. `erase` yields the next position and `insert` the new
        // call, so the loop's increment moves on to the instruction after it.
        it = exprs.erase(it);
        it = exprs.insert(it, std::make_unique<wabt::CallExpr>(index_var(m.grow_func), loc));
        break;
      }
      default:
        break;
    }
  }
}

// A function body or a loop body: charged on entry (a branch back to a loop re-enters its body).
void meter_body(const Metering& m, ExprList& exprs) {
  // The weight is taken before the charge is put in front, so the charge does not pay for itself.
  // The extra 1 makes even an empty body cost something: a loop holding only a branch to itself
  // weighs 1 and costs 2 on each round, so it ends when the fuel does.
  const uint64_t cost = weigh(exprs) + 1;
  meter_nested(m, exprs);
  exprs.splice(exprs.begin(), charge(m, cost));
}

// Reuses an equal signature if the module has one. Otherwise the new type goes at the end, which
// leaves the type indexes already used by the module unchanged.
wabt::Index func_type_index(wabt::Module& module, const wabt::FuncSignature& sig) {
  wabt::Index index = module.GetFuncTypeIndex(sig);
  if (index != wabt::kInvalidIndex) return index;
  auto field = std::make_unique<wabt::TypeModuleField>();
  auto type = std::make_unique<wabt::FuncType>();
  type->sig = sig;
  field->type = std::move(type);
  module.AppendField(std::move(field));
  return static_cast<wabt::Index>(module.types.size() - 1);
}

// The global is mutable because metering code writes to it while the plug-in runs.
void add_global(wabt::Module& module, wabt::Type type, wabt::Const init) {
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = type;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(make<wabt::ConstExpr>(init));
  module.AppendField(std::move(field));
}

// (func (param $delta i32) (result i32)
//   if (memory.size + delta > limit pages) { stop = memory limit; unreachable }
//   memory.grow $delta)
void add_grow_func(wabt::Module& module, const Metering& m, uint64_t limit_pages) {
  auto field = std::make_unique<wabt::FuncModuleField>();
  wabt::Func& f = field->func;
  f.decl.sig.param_types = {wabt::Type::I32};
  f.decl.sig.result_types = {wabt::Type::I32};
  f.decl.has_func_type = true;
  f.decl.type_var = index_var(func_type_index(module, f.decl.sig));
  f.exprs.push_back(make<wabt::MemorySizeExpr>(index_var(0)));
  // Both page counts are widened to 64 bits without sign before they are added. A delta of
  // 0xFFFFFFFF therefore stays a huge request instead of wrapping round to a small sum that would
  // pass.
  f.exprs.push_back(make<wabt::ConvertExpr>(wabt::Opcode::I64ExtendI32U));
  f.exprs.push_back(make<wabt::LocalGetExpr>(index_var(0)));
  f.exprs.push_back(make<wabt::ConvertExpr>(wabt::Opcode::I64ExtendI32U));
  f.exprs.push_back(make<wabt::BinaryExpr>(wabt::Opcode::I64Add));
  // The sum may equal the limit: with 1024 pages allowed and 1000 in use, a delta of 24 passes and
  // 25 traps.
  f.exprs.push_back(make<wabt::ConstExpr>(wabt::Const::I64(limit_pages)));
  f.exprs.push_back(make<wabt::CompareExpr>(wabt::Opcode::I64GtU));
  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(make<wabt::ConstExpr>(wabt::Const::I32(kMemoryLimit)));
  trap->true_.exprs.push_back(make<wabt::GlobalSetExpr>(index_var(m.stop_global)));
  trap->true_.exprs.push_back(make<wabt::UnreachableExpr>());
  f.exprs.push_back(std::move(trap));
  f.exprs.push_back(make<wabt::LocalGetExpr>(index_var(0)));
  // A growth within the host's limit can still be refused by the module's own declared maximum;
  // the plug-in then gets the usual -1 rather than a trap.
  f.exprs.push_back(make<wabt::MemoryGrowExpr>(index_var(0)));
  module.AppendField(std::move(field));
}

std::string errors_text(const wabt::Errors& errors) {
  std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "invalid module" : text;
}

// ---- calls ----

class InstanceMemory final : public Memory {
 public:
  // Holds a reference to the offset kept in `run`, so a view must not outlive that call. Views are
  // created for one host function call and dropped after it.
  InstanceMemory(interp::Memory::Ptr memory, const uint64_t& block_offset)
      : memory_(std::move(memory)), block_offset_(block_offset) {}

  bool read(int32_t offset, int32_t length, std::string& out) const override {
    // Negative values are turned away before the casts, which would otherwise make them very large
    // unsigned numbers.
    if (offset < 0 || length < 0) return false;
    if (!memory_->IsValidAccess(static_cast<uint64_t>(offset), 0, static_cast<uint64_t>(length)))
      return false;
    out.assign(reinterpret_cast<const char*>(memory_->UnsafeData()) + offset, static_cast<size_t>(length));
    return true;
  }

  int32_t write_block(std::string_view bytes) override {
    const uint64_t at = block_offset_;
    // The 4 bytes of length count towards the space needed. At offset 12, a block of 5 bytes needs
    // a memory of at least 12 + 4 + 5 = 21 bytes: the length goes to 12 to 15 and the content
    // starts at 16. The offset does not advance, so a later block overwrites an earlier one and
    // the plug-in must copy what it wants to keep.
    if (memory_->ByteSize() < at + 4 + bytes.size() || at > static_cast<uint64_t>(INT32_MAX)) return -1;
    const auto n = static_cast<uint32_t>(bytes.size());
    uint8_t* data = memory_->UnsafeData() + at;
    const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    std::memcpy(data, len, 4);
    if (!bytes.empty()) std::memcpy(data + 4, bytes.data(), bytes.size());
    return static_cast<int32_t>(at);
  }

 private:
  interp::Memory::Ptr memory_;
  const uint64_t& block_offset_;
};

CallOutcome failed(std::string error) {
  CallOutcome out;
  out.error = std::move(error);
  return out;
}

// Guards the exported functions' types, so that `run` can pass i32 values and read `results[0]` as
// an i32.
bool is_i32s(const interp::ValueTypes& types, size_t n) {
  return types.size() == n &&
         std::all_of(types.begin(), types.end(), [](interp::ValueType t) { return t == wabt::Type::I32; });
}

}  // namespace

std::shared_ptr<const CompiledModule> compile(std::string_view bytes, const Limits& limits,
                                              std::string& error) {
  const wabt::Features features;
  wabt::Errors errors;
  wabt::Module module;
  // The flags after the features mean no log stream, debug names not read, stop at the first
  // error, and no failure for a faulty custom section. The same options serve for the second read
  // of the metered bytes.
  const wabt::ReadBinaryOptions read_options(features, nullptr, false, true, false);
  if (wabt::Failed(
          wabt::ReadBinaryIr("plugin.wasm", bytes.data(), bytes.size(), read_options, &errors, &module))) {
    error = errors_text(errors);
    return nullptr;
  }
  // Validation has to come before the rewriting. Code that names a global or function index beyond
  // the module's own is rejected here, whereas after the additions such an index could refer to
  // the metering's items.
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features)))) {
    error = errors_text(errors);
    return nullptr;
  }
  if (module.memories.size() > 1) {
    error = "more than one memory";
    return nullptr;
  }

  auto compiled = std::make_shared<CompiledModule>();
  compiled->limits = limits;
  // The start function would run inside instantiation, where a trap leaves no instance to ask why;
  // `run` calls it right after instead, which is the same order of effects.
  if (!module.starts.empty()) {
    compiled->has_start = true;
    // The index is resolved first because `starts` points into the fields that are erased below.
    compiled->start_func = module.GetFuncIndex(*module.starts.front());
    module.starts.clear();
    for (auto it = module.fields.begin(); it != module.fields.end();) {
      it = it->type() == wabt::ModuleFieldType::Start ? module.fields.erase(it) : std::next(it);
    }
  }

  Metering m{};
  // Each new item takes the next free index: in a module with 3 globals, imported ones included,
  // fuel becomes 3 and stop becomes 4. The fuel global must therefore be added before the stop
  // global.
  m.fuel_global = static_cast<wabt::Index>(module.globals.size());
  m.stop_global = m.fuel_global + 1;
  m.grow_func = static_cast<wabt::Index>(module.funcs.size());
  // A budget above the largest signed 64-bit value is reduced to that value.
  const uint64_t fuel = std::min<uint64_t>(limits.fuel, std::numeric_limits<int64_t>::max());
  add_global(module, wabt::Type::I64, wabt::Const::I64(fuel));
  add_global(module, wabt::Type::I32, wabt::Const::I32(kRunning));
  compiled->stop_global = m.stop_global;

  // Imported functions come first in the index space and have no body to meter.
  for (wabt::Index i = module.num_func_imports; i < module.funcs.size(); ++i)
    meter_body(m, module.funcs[i]->exprs);
  // Added after the metering loop on purpose: otherwise its own `memory.grow` would be replaced by
  // a call to itself. A module without a memory has passed validation without any `memory.grow`,
  // so nothing refers to the function then.
  if (!module.memories.empty()) add_grow_func(module, m, limits.max_memory_bytes / kPageBytes);

  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options;
  write_options.features = features;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) {
    error = "cannot write the metered module";
    return nullptr;
  }
  const auto& metered = stream.output_buffer().data;
  // The interpreter takes binary modules, not the tree edited above, so the metered tree is
  // written out and read back into the form that `run` instantiates.
  if (wabt::Failed(interp::ReadBinaryInterp("plugin.wasm", metered.data(), metered.size(), read_options,
                                            &errors, &compiled->desc))) {
    error = errors_text(errors);
    return nullptr;
  }
  return compiled;
}

CallOutcome run(const CompiledModule& compiled, std::string_view args,
                const std::vector<HostFunction>& imports, size_t output_cap) {
  interp::Store store;
  interp::Module::Ptr module = interp::Module::New(store, compiled.desc);

  for (const interp::MemoryDesc& memory : compiled.desc.memories) {
    // The grow check does not see the size a memory starts with, so it is tested here, before
    // instantiation allocates it. With a limit of 67108864 bytes, 1024 initial pages are accepted
    // and 1025, which make 67174400 bytes, are refused.
    if (memory.type.limits.initial * kPageBytes > compiled.limits.max_memory_bytes) {
      return failed("memory minimum size of " + std::to_string(memory.type.limits.initial * kPageBytes) +
                    " bytes exceeds the limit of " + std::to_string(compiled.limits.max_memory_bytes) +
                    " bytes");
    }
  }

  // Where host functions write their blocks: 0 until the arguments are in memory.
  uint64_t block_offset = 0;
  interp::Instance::Ptr instance;
  // Looks the memory up by its export name on every use and gives null before the instance exists.
  // Export types and exports share one order, so the index found in the first list is valid in the
  // second.
  auto memory_export = [&]() -> interp::Memory::Ptr {
    if (!instance) return {};
    const auto& types = module->export_types();
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i].name == "memory" && types[i].type->kind == wabt::ExternalKind::Memory) {
        return store.UnsafeGet<interp::Memory>(instance->exports()[i]);
      }
    }
    return {};
  };

  interp::RefVec import_refs;
  for (const interp::ImportType& import : module->import_types()) {
    const HostFunction* host = nullptr;
    if (import.module == "env" && import.type->kind == wabt::ExternalKind::Func) {
      for (const HostFunction& f : imports) {
        // The search does not stop at a match, so of several host functions with one name the last
        // is used.
        if (f.name == import.name) host = &f;
      }
    }
    if (host == nullptr) {
      return failed("unknown import: `" + import.module + "::" + import.name + "` has not been defined");
    }
    // The type comes from the host's declaration, not from the module's import. A plug-in that
    // imports the name with another signature fails at instantiation, so the host functions can
    // index their arguments without checking the count.
    interp::ValueTypes params(host->params, wabt::Type::I32);
    interp::ValueTypes results;
    if (host->has_result) results.push_back(wabt::Type::I32);
    // The captured pointer and references belong to `imports` and to this function's frame, which
    // both last until the instance is done.
    auto callback = [host, &memory_export, &block_offset](interp::Thread& thread, const interp::Values& in,
                                                          interp::Values& out, interp::Trap::Ptr* trap) {
      std::vector<int32_t> values;
      values.reserve(in.size());
      for (const interp::Value& v : in) values.push_back(v.Get<int32_t>());
      interp::Memory::Ptr memory = memory_export();
      std::unique_ptr<InstanceMemory> view;
      if (memory) view = std::make_unique<InstanceMemory>(memory, block_offset);
      HostOutcome outcome = host->call(view.get(), values);
      if (!outcome.ok) {
        *trap = interp::Trap::New(thread.store(), outcome.error);
        return wabt::Result::Error;
      }
      if (host->has_result) out[0] = interp::Value::Make(outcome.value);
      return wabt::Result::Ok;
    };
    import_refs.push_back(interp::HostFunc::New(store, interp::FuncType(params, results), callback).ref());
  }

  interp::Trap::Ptr trap;
  // Our own traps say why; anything else is the engine's text.
  auto trapped = [&](const std::string& fallback) {
    if (instance) {
      // The stop global is checked first, since the trap message of a metering stop would only be
      // the engine's text for `unreachable`.
      auto stop =
          store.UnsafeGet<interp::Global>(instance->globals()[compiled.stop_global])->Get().Get<uint32_t>();
      if (stop == kOutOfFuel) return failed("all fuel consumed by WebAssembly");
      if (stop == kMemoryLimit) {
        return failed("memory growth beyond the limit of " +
                      std::to_string(compiled.limits.max_memory_bytes) + " bytes refused");
      }
    }
    return failed(trap ? trap->message() : fallback);
  };

  // The references in `import_refs` must stand in the order of the module's imports, which the
  // loop above follows.
  instance = interp::Instance::Instantiate(store, module.ref(), import_refs, &trap);
  if (!instance) return failed(trap ? trap->message() : "instantiation failed");

  // One interpreter thread for every call of this instance: its stacks are the largest allocations
  // of a call.
  interp::Thread thread(store);
  auto call = [&](interp::Func::Ptr f, const interp::Values& params, interp::Values& results) {
    // Clears the trap of an earlier call, so a message read later belongs to this one.
    trap.reset();
    return wabt::Succeeded(f->Call(thread, params, results, &trap));
  };
  auto export_func = [&](const std::string& name) -> interp::Func::Ptr {
    const auto& types = module->export_types();
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i].name == name && types[i].type->kind == wabt::ExternalKind::Func) {
        return store.UnsafeGet<interp::Func>(instance->exports()[i]);
      }
    }
    return {};
  };

  if (compiled.has_start) {
    interp::Values results;
    // The start function may be an imported one; the instance's function list includes those, so
    // the index holds either way.
    if (!call(store.UnsafeGet<interp::Func>(instance->funcs()[compiled.start_func]), {}, results)) {
      return trapped("start function failed");
    }
  }

  interp::Func::Ptr init = export_func("plugin_init");
  if (!init) return failed("plugin missing export: plugin_init");
  if (!init->type().params.empty() || !is_i32s(init->type().results, 1)) {
    return failed("type mismatch for export plugin_init: expected () -> i32");
  }
  {
    interp::Values results;
    // Runs before the arguments are written. Whatever it leaves at the start of memory is
    // overwritten by them, as are blocks that host functions wrote at offset 0 during this stage.
    if (!call(init, {}, results)) return trapped("plugin_init failed");
    const int32_t status = results[0].Get<int32_t>();
    if (status != 0) return failed("plugin_init returned " + std::to_string(status));
  }

  interp::Func::Ptr execute = export_func("plugin_execute");
  if (!execute) return failed("plugin missing export: plugin_execute");
  interp::Memory::Ptr memory = memory_export();
  if (!memory) return failed("plugin has no memory");
  if (memory->ByteSize() < args.size()) return failed("plugin memory too small for args");
  if (!args.empty()) std::memcpy(memory->UnsafeData(), args.data(), args.size());
  // Rounds up to a multiple of 4 so that blocks start just past the arguments: 10 bytes give (10 +
  // 3) / 4 * 4 = 12, and 8 bytes stay at 8.
  block_offset = (static_cast<uint64_t>(args.size()) + 3) / 4 * 4;

  if (!is_i32s(execute->type().params, 2) || !is_i32s(execute->type().results, 1)) {
    return failed("type mismatch for export plugin_execute: expected (i32, i32) -> i32");
  }
  interp::Values results;
  const interp::Values params = {interp::Value::Make(int32_t{0}),
                                 interp::Value::Make(static_cast<int32_t>(args.size()))};
  if (!call(execute, params, results)) return trapped("plugin_execute failed");

  CallOutcome out;
  out.ok = true;
  const int32_t at = results[0].Get<int32_t>();
  // A result of 0 means no output, and the call succeeds with an empty string.
  if (at == 0) return out;
  // The memory may have grown during the call.
  memory = memory_export();
  uint32_t announced = 0;
  // The 4 length bytes must lie inside the memory before they are read; a negative result counts
  // as out of bounds.
  if (at < 0 || !memory->IsValidAccess(static_cast<uint64_t>(at), 0, 4)) return failed(kOutOfBoundsAccess);
  const uint8_t* data = memory->UnsafeData() + at;
  announced = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  // The cap is applied before the range check, so only the part that is copied has to lie inside
  // the memory. With a cap of 1048576 and an announced length of 2000000, the first 1048576 bytes
  // are checked and returned.
  const uint64_t length = std::min<uint64_t>(announced, output_cap);
  if (!memory->IsValidAccess(static_cast<uint64_t>(at) + 4, 0, length)) return failed(kOutOfBoundsAccess);
  out.output.assign(reinterpret_cast<const char*>(data + 4), static_cast<size_t>(length));
  return out;
}

}  // namespace qv::plugins::runtime
