// Lodash loaded once per thread into a frozen library realm, and the `_` each
// evaluation finds in its own global.
//
// Running Lodash's top-level code builds some 300 functions and their
// tables: most of what an evaluation that uses `_` used to cost. The library
// realm runs it once. Evaluation globals share the realm's compartment, so
// its objects pass between them without wrappers. Before any script runs,
// every object reachable from the library realm (its global and built-ins,
// the intrinsics only reachable through instances, Lodash and all it
// exposes) is frozen: a script can read and call them but change none of
// them, so nothing one evaluation does reaches the next.
//
// What Lodash keeps in closures and a script can change is taken out of
// them before freezing: `_.uniqueId` counts per evaluation, `_.noConflict`
// acts on the calling evaluation's global, and `_.template` reads the
// evaluation's own `_.templateSettings`.
//
// Each evaluation's `_` is a callable object of its own whose properties are
// copied from the frozen Lodash on first use: a script may assign, add
// (`_.mixin`) and delete them as before, and the next evaluation gets a new
// one.
//
// moment.js stays in each evaluation's own realm: its closures hold state a
// script changes through its API (the global locale, the locale table, the
// caches it fills on its locale objects, the format cache), which neither
// freezing nor resetting from outside can cover without breaking it.
//
// Used inside service/flow/engine only.
#pragma once

#include <js/experimental/JSStencil.h>
#include <jsapi.h>

namespace service::flow::engine {

class ThreadContext;

// Builds the library realm in the zone of `anchor`: loads Lodash from its
// stencil, replaces the closure-bound functions, freezes everything. Returns
// the realm's global, or null with the reason pending on `cx` (the caller
// then loads Lodash into each evaluation as before). Runs outside any
// evaluation's limits.
JSObject* NewLibraryRealm(JSContext* cx, JS::HandleObject anchor, JS::Stencil* lodash);

// The frozen Lodash of a library realm made by NewLibraryRealm.
JSObject* LibraryLodash(JSContext* cx, JS::HandleObject library);

// A fresh `_` for the evaluation whose global is current on `cx`, backed by
// the frozen `lodash`.
JSObject* NewEvaluationLodash(JSContext* cx, JS::HandleObject lodash);

// The frozen Lodash behind an evaluation's `_`, or null if `obj` is not one.
JSObject* LodashBehind(JSObject* obj);

// Resets what the library realm keeps per realm and a script can read (the
// legacy RegExp statics: RegExp.$1 and its kind). False with the reason
// pending on `cx`.
bool ResetLibraryRealm(JSContext* cx, JS::HandleObject library);

}  // namespace service::flow::engine
