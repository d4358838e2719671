// eeg_cap: start_scan and stop_scan, mDNS discovery of a cap on the local network.
#include <optional>

#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_future.hpp"
#include "utils/mdns.hpp"

namespace tevo::py {
namespace {

// Awaits the mDNS scan, filtered by serial number when one is given. An internal scan error fails
// the future as internal, any other as RuntimeError, both with the scan's text.
asio::awaitable<result_maker> scan_body(std::optional<std::string> with_sn, std::uint64_t ticket) {
  auto found = co_await mdns::start_scan(std::move(with_sn), ticket);
  if (!found) {
    const bool internal = found.error().what == mdns::scan_error::kind::internal;
    throw task_exception(internal ? task_exception::kind::internal : task_exception::kind::runtime_error,
                         found.error().text);
  }
  // The lambda captures plain values and builds the (address, port) tuple only when the future's
  // result is made.
  co_return [address = std::move(found->address), port = found->port] {
    return Py_BuildValue("(s#i)", address.data(), static_cast<Py_ssize_t>(address.size()), int{port});
  };
}

asio::awaitable<result_maker> stop_body() {
  co_await mdns::stop_scan();
  co_return unit_result();
}

using start_scan_decl = declared<"start_scan(with_sn=None)">;
// with_sn stays empty when omitted or None; otherwise it must be a string. The scan ticket is
// taken at call time, before the coroutine runs.
PyObject* start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const signature& sig = start_scan_decl::sig;
  PyObject* a[1] = {nullptr};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> with_sn;
  if (a[0] && a[0] != Py_None) {
    with_sn.emplace();
    if (!to_string(a[0], "with_sn", *with_sn)) return nullptr;
  }
  return spawn_future(scan_body(std::move(with_sn), mdns::scan_ticket()));
}

// note_stop_request runs synchronously, before the stop coroutine is spawned; the future resolves
// to the unit result once stop_scan completes.
PyObject* stop_scan(PyObject*, PyObject*) {
  mdns::note_stop_request();
  return spawn_future(stop_body());
}

}  // namespace

PyMethodDef scan_functions[] = {
    method<start_scan_decl>(TEVO_ENTRY(start_scan)),
    function_without_arguments<"stop_scan()", stop_scan>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tevo::py
