// The frozen library realm and each evaluation's `_` (see library.h).
#include "service/flow/engine/internal/library.h"

#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/GlobalObject.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <string_view>

#include "service/flow/engine/internal/context.h"

namespace service::flow::engine {
namespace {

// Runs once in the library realm after Lodash has loaded, with Lodash, the
// natives below and a list of them to freeze too. Returns the function that
// resets the realm's RegExp statics before each evaluation.
//
// The replaced functions keep Lodash's own behaviour:
//   - uniqueId numbers from 1 in each evaluation, as in a fresh realm;
//   - noConflict sets the calling evaluation's global `_` to what it was
//     before Lodash loaded (undefined) when it is this Lodash;
//   - template merges the evaluation's `_.templateSettings` into the options
//     the way Lodash merges its own (explicit options win) and leaves the
//     rest to the original, so a script may still change the delimiters.
//
// The built-in prototypes whose instances the libraries hand out (objects,
// arrays, functions, errors) get their data properties turned into
// accessors: reading gives the same value; assigning through an instance
// defines the instance's own property, as it would if the prototype were
// not frozen (Lodash itself builds objects that way, e.g. _.countBy of a
// list holding "toString"); assigning to the prototype itself is ignored.
//
// Then everything reachable from the realm's global and the intrinsics that
// only instances lead to (iterator and generator prototypes, %TypedArray%)
// is frozen, walking own property values, accessors and prototypes. An
// object whose internal state stays mutable when frozen (a Map, Set, Date,
// array buffer, typed array or data view) fails the build: it would carry
// state from one evaluation to the next.
constexpr std::string_view kSetup =
    R"JS((function (_, currentLodash, currentGlobal, nextId, natives) {
  'use strict';
  var O = Object, getProto = O.getPrototypeOf, gopd = O.getOwnPropertyDescriptor, defineProp = O.defineProperty,
      freeze = O.freeze, ownKeys = Reflect.ownKeys, reflectSet = Reflect.set, reflectDefine = Reflect.defineProperty,
      objectProto = O.prototype, hasOwn = objectProto.hasOwnProperty, toTag = objectProto.toString;
  var lodashTemplate = _.template, toStr = _.toString, eq = _.eq, isObject = _.isObject,
      isArrayLike = _.isArrayLike, assignInWith = _.assignInWith;
  var delimiters = ['escape', 'evaluate', 'interpolate'];

  function isIterateeCall(value, index, object) {
    if (!isObject(object)) return false;
    var type = typeof index;
    if (type == 'number' ? (isArrayLike(object) && index > -1 && index % 1 == 0 && index < object.length)
                         : (type == 'string' && index in object)) {
      return eq(object[index], value);
    }
    return false;
  }
  function customDefaults(objValue, srcValue, key, object) {
    return objValue === undefined || (eq(objValue, objectProto[key]) && !hasOwn.call(object, key)) ? srcValue : objValue;
  }
  _.mixin({
    noConflict: function noConflict() {
      var g = currentGlobal();
      if (g != null && g._ === this) reflectSet(g, '_', undefined);
      return this;
    },
    uniqueId: function uniqueId(prefix) {
      return toStr(prefix) + nextId();
    },
    template: function template(string, options, guard) {
      var lo = currentLodash();
      if (lo == null) return lodashTemplate(string, options, guard);
      if (guard && isIterateeCall(string, options, guard)) options = undefined;
      var merged = assignInWith({}, options, lo.templateSettings, customDefaults);
      // A delimiter the evaluation's settings leave out must stay out, not
      // come back from the frozen defaults.
      for (var i = 0; i < delimiters.length; i++) {
        if (merged[delimiters[i]] === undefined) merged[delimiters[i]] = null;
      }
      return lodashTemplate(string, merged);
    }
  }, {chain: false});

  function tame(proto) {
    var keys = ownKeys(proto);
    for (var i = 0; i < keys.length; i++) {
      (function (key) {
        var d = gopd(proto, key);
        if (!('value' in d) || !d.writable || !d.configurable) return;
        var value = d.value;
        defineProp(proto, key, {
          get: function () { return value; },
          set: function (v) {
            if (this === proto || this === null || (typeof this !== 'object' && typeof this !== 'function')) return;
            reflectDefine(this, key, {value: v, writable: true, enumerable: true, configurable: true});
          },
          enumerable: d.enumerable,
          configurable: d.configurable
        });
      })(keys[i]);
    }
  }
  tame(objectProto);
  tame(Array.prototype);
  tame(Function.prototype);
  tame(Error.prototype);

  function method(proto, name) {
    var d = gopd(proto, name);
    return d.get || d.value;
  }
  var stateChecks = [method(Map.prototype, 'has'), method(Set.prototype, 'has'), method(WeakMap.prototype, 'has'),
                     method(WeakSet.prototype, 'has'), method(Date.prototype, 'getTime'),
                     method(ArrayBuffer.prototype, 'byteLength'), method(DataView.prototype, 'byteLength'),
                     method(getProto(Int8Array.prototype), 'length')];
  var statefulTag = /Map|Set|Date|Buffer|View|\wArray\]/;
  function hasMutableState(o) {
    if (!statefulTag.test(toTag.call(o))) return false;
    for (var i = 0; i < stateChecks.length; i++) {
      try {
        stateChecks[i].call(o);
        return true;
      } catch (e) {}
    }
    return false;
  }

  var stack = [globalThis, _,
               getProto([][Symbol.iterator]()), getProto(''[Symbol.iterator]()),
               getProto(new Map()[Symbol.iterator]()), getProto(new Set()[Symbol.iterator]()),
               getProto(/a/[Symbol.matchAll]('')), getProto(function* () {}), getProto(async function () {}),
               getProto(async function* () {}), getProto(Int8Array)].concat(natives);
  var seen = new WeakSet();
  while (stack.length > 0) {
    var o = stack.pop();
    if (o === null || (typeof o !== 'object' && typeof o !== 'function') || seen.has(o)) continue;
    seen.add(o);
    if (hasMutableState(o)) throw new TypeError('library object with mutable state: ' + toTag.call(o));
    var keys = ownKeys(o);
    for (var i = 0; i < keys.length; i++) {
      var d = gopd(o, keys[i]);
      if ('value' in d) {
        stack.push(d.value);
      } else {
        stack.push(d.get);
        stack.push(d.set);
      }
    }
    stack.push(getProto(o));
    freeze(o);
  }

  // The legacy RegExp statics (RegExp.$1, lastMatch, input, ...) are the
  // realm's, updated by every match Lodash's code makes: a match of nothing
  // against nothing leaves them all empty for the next evaluation.
  var nothing = freeze(/(?:)/), exec = RegExp.prototype.exec;
  return freeze(function resetStatics() { exec.call(nothing, ''); });
}))JS";

ThreadContext* Context(JSContext* cx) {
  return static_cast<ThreadContext*>(JS_GetContextPrivate(cx));
}

// The running evaluation's `_` (null between evaluations).
bool CurrentLodash(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThreadContext* tc = Context(cx);
  args.rval().setObjectOrNull(tc->eval_lodash ? tc->eval_lodash->get() : nullptr);
  return true;
}

// The running evaluation's global (null between evaluations).
bool CurrentGlobal(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThreadContext* tc = Context(cx);
  args.rval().setObjectOrNull(tc->eval_global ? tc->eval_global->get() : nullptr);
  return true;
}

bool NextUniqueId(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setNumber(++Context(cx)->unique_ids);
  return true;
}

// The library global's reserved slot: the setup's resetStatics.
constexpr uint32_t kSlotResetStatics = 0;
const JSClass kLibraryGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(1), &JS::DefaultGlobalClassOps, nullptr, nullptr,
    nullptr};

// ---------------------------------------------------------------------------
// The evaluation's `_`

enum LodashSlot : uint32_t {
  kSlotTarget = 0,    // the frozen Lodash
  kSlotComplete = 1,  // true once every property has been copied
  kLodashSlots = 2,
};

bool IsComplete(JSObject* obj) { return JS::GetReservedSlot(obj, kSlotComplete).isTrue(); }

// A plain object with the own properties of `from`, each value passed
// through `adjust(id, value)` first; null on failure.
template <class Adjust>
JSObject* CopyOwn(JSContext* cx, JS::HandleObject from, Adjust&& adjust) {
  JS::RootedObject copy(cx, JS_NewPlainObject(cx));
  if (!copy) return nullptr;
  JS::RootedIdVector ids(cx);
  if (!::js::GetPropertyKeys(cx, from, JSITER_OWNONLY, &ids)) return nullptr;
  JS::RootedValue v(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    if (!JS_GetPropertyById(cx, from, ids[i], &v)) return nullptr;
    if (!adjust(ids[i], &v)) return nullptr;
    if (!JS_DefinePropertyById(cx, copy, ids[i], v, JSPROP_ENUMERATE)) return nullptr;
  }
  return copy;
}

// The evaluation's own `_.templateSettings`: the frozen settings' values,
// with `imports._` being the evaluation's `_`.
bool CopySettings(JSContext* cx, JS::HandleObject self, JS::HandleObject lodash,
                  JS::HandleValue frozen, JS::MutableHandleValue out) {
  if (!frozen.isObject()) {
    out.set(frozen);
    return true;
  }
  JS::RootedObject from(cx, &frozen.toObject());
  JS::RootedId imports_id(cx);
  if (!JS_StringToId(cx, JS::RootedString(cx, JS_AtomizeString(cx, "imports")), &imports_id))
    return false;
  JSObject* copy = CopyOwn(cx, from, [&](JS::HandleId id, JS::MutableHandleValue v) {
    if (id.get() != imports_id.get() || !v.isObject()) return true;
    JS::RootedObject imports_from(cx, &v.toObject());
    JSObject* imports = CopyOwn(cx, imports_from, [&](JS::HandleId, JS::MutableHandleValue iv) {
      if (iv.isObject() && &iv.toObject() == lodash) iv.setObject(*self);
      return true;
    });
    if (!imports) return false;
    v.setObject(*imports);
    return true;
  });
  if (!copy) return false;
  out.setObject(*copy);
  return true;
}

// Copies the frozen Lodash's property `id` onto the evaluation's `_` with
// the attributes it had before freezing: Lodash's own assignments made them
// writable, enumerable and configurable; a function's `name` and `length`
// are read-only and its `prototype` is not configurable.
bool CopyProperty(JSContext* cx, JS::HandleObject self, JS::HandleId id, bool* copied) {
  *copied = false;
  JS::RootedObject lodash(cx, &JS::GetReservedSlot(self, kSlotTarget).toObject());
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!JS_GetOwnPropertyDescriptorById(cx, lodash, id, &desc)) return false;
  if (desc.isNothing()) return true;
  unsigned attrs = desc->enumerable() ? JSPROP_ENUMERATE : 0;
  bool is_name_or_length = false, is_prototype = false, is_settings = false;
  if (id.isString()) {
    JSLinearString* s = id.toLinearString();
    is_name_or_length =
        JS_LinearStringEqualsLiteral(s, "name") || JS_LinearStringEqualsLiteral(s, "length");
    is_prototype = JS_LinearStringEqualsLiteral(s, "prototype");
    is_settings = JS_LinearStringEqualsLiteral(s, "templateSettings");
  }
  if (is_name_or_length) attrs |= JSPROP_READONLY;
  if (is_prototype) attrs |= JSPROP_PERMANENT;
  if (desc->isAccessorDescriptor()) {
    JS::RootedObject getter(cx, desc->getter());
    JS::RootedObject setter(cx, desc->setter());
    if (!JS_DefinePropertyById(cx, self, id, getter, setter, attrs)) return false;
  } else {
    JS::RootedValue v(cx, desc->value());
    if (is_settings && !CopySettings(cx, self, lodash, v, &v)) return false;
    if (!JS_DefinePropertyById(cx, self, id, v, attrs)) return false;
  }
  *copied = true;
  return true;
}

// Copies every property not copied yet. After it, lookups no longer consult
// the frozen Lodash: a property the script deletes stays deleted.
bool CopyAll(JSContext* cx, JS::HandleObject self) {
  if (IsComplete(self)) return true;
  JSAutoRealm ar(cx, self);
  JS::SetReservedSlot(self, kSlotComplete, JS::TrueValue());
  JS::RootedObject lodash(cx, &JS::GetReservedSlot(self, kSlotTarget).toObject());
  JS::RootedIdVector ids(cx);
  if (!::js::GetPropertyKeys(cx, lodash, JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS, &ids))
    return false;
  JS::RootedId id(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    id = ids[i];
    bool has = false;
    if (!JS_AlreadyHasOwnPropertyById(cx, self, id, &has)) return false;
    bool copied = false;
    if (!has && !CopyProperty(cx, self, id, &copied)) return false;
  }
  return true;
}

bool LodashResolve(JSContext* cx, JS::HandleObject self, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (IsComplete(self)) return true;
  JSAutoRealm ar(cx, self);
  return CopyProperty(cx, self, id, resolved);
}

bool LodashEnumerate(JSContext* cx, JS::HandleObject self) { return CopyAll(cx, self); }

bool LodashDelete(JSContext* cx, JS::HandleObject self, JS::HandleId, JS::ObjectOpResult& result) {
  if (!CopyAll(cx, self)) return false;
  return result.succeed();
}

// `_(value)` and `new _(value)` are Lodash's.
bool LodashCall(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedValue target(cx, JS::GetReservedSlot(&args.callee(), kSlotTarget));
  return JS::Call(cx, args.thisv(), target, args, args.rval());
}

bool LodashConstruct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedValue target(cx, JS::GetReservedSlot(&args.callee(), kSlotTarget));
  JS::RootedObject made(cx);
  if (!JS::Construct(cx, target, args, &made)) return false;
  args.rval().setObject(*made);
  return true;
}

const JSClassOps kLodashOps = {
    nullptr,          // addProperty
    LodashDelete,     // delProperty
    LodashEnumerate,  // enumerate: copies everything before keys are listed
    nullptr,          // newEnumerate
    LodashResolve,    // resolve
    nullptr,          // mayResolve
    nullptr,          // finalize
    LodashCall,       // call
    LodashConstruct,  // construct
    nullptr,          // trace
};

const JSClass kLodashClass = {
    "Function", JSCLASS_HAS_RESERVED_SLOTS(kLodashSlots), &kLodashOps, nullptr, nullptr, nullptr};

}  // namespace

JSObject* NewLibraryRealm(JSContext* cx, JS::HandleObject anchor, JS::Stencil* lodash) {
  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentInExistingZone(anchor);
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kLibraryGlobalClass, nullptr,
                                                 JS::DontFireOnNewGlobalHook, options));
  if (!global) return nullptr;
  JSAutoRealm ar(cx, global);
  {
    JS::InstantiateOptions instantiate;
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, lodash));
    JS::RootedValue ignored(cx);
    if (!script || !JS_ExecuteScript(cx, script, &ignored)) return nullptr;
  }
  JS::RootedValue lodash_value(cx);
  if (!JS_GetProperty(cx, global, "_", &lodash_value)) return nullptr;
  if (!lodash_value.isObject()) {
    JS_ReportErrorASCII(cx, "Lodash did not define _");
    return nullptr;
  }

  JS::RootedObject current_lodash(
      cx, JS_GetFunctionObject(JS_NewFunction(cx, CurrentLodash, 0, 0, "currentLodash")));
  JS::RootedObject current_global(
      cx, JS_GetFunctionObject(JS_NewFunction(cx, CurrentGlobal, 0, 0, "currentGlobal")));
  JS::RootedObject next_id(cx,
                           JS_GetFunctionObject(JS_NewFunction(cx, NextUniqueId, 0, 0, "nextId")));
  if (!current_lodash || !current_global || !next_id) return nullptr;
  JS::RootedValueArray<3> native_list(cx);
  native_list[0].setObject(*current_lodash);
  native_list[1].setObject(*current_global);
  native_list[2].setObject(*next_id);
  JS::RootedObject natives(cx, JS::NewArrayObject(cx, native_list));
  if (!natives) return nullptr;

  JS::CompileOptions compile(cx);
  compile.setFileAndLine("library-realm", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, kSetup.data(), kSetup.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  JS::RootedValue setup(cx);
  if (!JS::Evaluate(cx, compile, source, &setup)) return nullptr;
  JS::RootedValueArray<5> args(cx);
  args[0].set(lodash_value);
  args[1].setObject(*current_lodash);
  args[2].setObject(*current_global);
  args[3].setObject(*next_id);
  args[4].setObject(*natives);
  JS::RootedValue reset(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, setup, args, &reset)) return nullptr;
  if (!reset.isObject()) {
    JS_ReportErrorASCII(cx, "library realm setup returned no reset");
    return nullptr;
  }
  JS::SetReservedSlot(global, kSlotResetStatics, reset);

  bool extensible = true;
  if (!JS_IsExtensible(cx, global, &extensible)) return nullptr;
  if (extensible) {
    JS_ReportErrorASCII(cx, "library realm was not frozen");
    return nullptr;
  }
  return global;
}

JSObject* LibraryLodash(JSContext* cx, JS::HandleObject library) {
  JSAutoRealm ar(cx, library);
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, library, "_", &v) || !v.isObject()) return nullptr;
  return &v.toObject();
}

JSObject* NewEvaluationLodash(JSContext* cx, JS::HandleObject lodash) {
  JS::RootedObject proto(cx, JS::GetRealmFunctionPrototype(cx));
  if (!proto) return nullptr;
  JSObject* self = JS_NewObjectWithGivenProto(cx, &kLodashClass, proto);
  if (self == nullptr) return nullptr;
  JS::SetReservedSlot(self, kSlotTarget, JS::ObjectValue(*lodash));
  JS::SetReservedSlot(self, kSlotComplete, JS::FalseValue());
  return self;
}

JSObject* LodashBehind(JSObject* obj) {
  if (JS::GetClass(obj) != &kLodashClass) return nullptr;
  return &JS::GetReservedSlot(obj, kSlotTarget).toObject();
}

bool ResetLibraryRealm(JSContext* cx, JS::HandleObject library) {
  JSAutoRealm ar(cx, library);
  JS::RootedValue reset(cx, JS::GetReservedSlot(library, kSlotResetStatics));
  JS::RootedValue ignored(cx);
  return JS::Call(cx, JS::UndefinedHandleValue, reset, JS::HandleValueArray::empty(), &ignored);
}

}  // namespace service::flow::engine
