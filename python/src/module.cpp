// The extension module _vendral: the exception classes, the exit hook that keeps library
// threads out of a stopping interpreter, plug-in loading, and the client and service halves.
// The package vendral (vendral/__init__.py) re-exports all of it.
#include <atomic>
#include <string>

#include "dravsh/dravshHost.h"
#include "lantra/network.h"
#include "vendralpy.h"

namespace vendralpy {

namespace {

// Set once and not cleared again. Server threads read it before they take the GIL, so the GIL
// cannot guard it; the release store pairs with the acquire load.
std::atomic<bool> stopping{false};
// Null until makeExceptions has run; exceptions() dereferences it unchecked, so that call has to
// come first.
Exceptions* made = nullptr;

// Creates the class under the public package's name, so "Timeout" shows as vendral.Timeout in
// tracebacks although it lives in _vendral. bases is one class or a tuple of classes.
py::object newException(py::module_& module, const char* name, const char* doc, py::handle bases) {
  std::string qualified = std::string("vendral.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  if (!type)
    throw py::error_already_set();
  // The new type arrives as an owned reference, so it is stolen, not borrowed; borrowing would
  // leave one count too many.
  py::object result = py::reinterpret_steal<py::object>(type);
  module.attr(name) = result;
  return result;
}

}  // namespace

bool shuttingDown() {
  return stopping.load(std::memory_order_acquire);
}

void setShuttingDown() {
  stopping.store(true, std::memory_order_release);
}

const Exceptions& exceptions() {
  return *made;
}

void makeExceptions(py::module_& module) {
  // Never freed: a Python object must not be released after the interpreter stopped.
  made = new Exceptions;
  // Made first, because the classes below take it as their base.
  made->error = newException(module, "Error", "Base class of every error that vendral raises.",
                             PyExc_Exception);
  made->serviceError = newException(
      module, "ServiceError",
      "The service answered with an error status; the exception's text is its message.",
      made->error);
  made->notFound =
      newException(module, "NotFound", "No server answered for the channel name in the time given.",
                   made->error);
  // Two bases, so that both "except vendral.Error" and "except TimeoutError" catch it.
  py::tuple timeoutBases = py::make_tuple(made->error, py::handle(PyExc_TimeoutError));
  made->timeout = newException(module, "Timeout",
                               "The answer did not come in the time given (also a TimeoutError).",
                               timeoutBases);
  made->connectionLost = newException(
      module, "ConnectionLost",
      "The road to the server broke (disconnected, or the server went away) during the call; "
      "when the server's host said why, the exception's text is its reason.",
      made->error);
  made->requestNotSent = newException(
      module, "RequestNotSent",
      "This process refused to send the request (larger than its LANTRA_MAX_FRAME_BYTES, or a "
      "value the wire cannot carry); the connection stays usable.",
      made->error);
}

// The Python error must be set before the throw: error_already_set picks up the pending error when
// it is constructed.
void raise(const py::object& type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

}  // namespace vendralpy

PYBIND11_MODULE(_vendral, module) {
  using namespace vendralpy;
  module.doc() = "The C++ half of the vendral package; use `import vendral`.";
  makeExceptions(module);

  module.def(
      "load",
      [](const std::string& library) {
        std::string error;
        int registrars;
        {
          // Other Python threads can run while the library loads and its registrars work. The
          // block ends before the result is examined, because raise needs the GIL again.
          py::gil_scoped_release released;
          registrars = dravshLoadLibrary(library, &error);
        }
        // Only a negative count means failure, with the reason in error; zero registrars is a
        // valid result.
        if (registrars < 0)
          raise(exceptions().error, error);
        return registrars;
      },
      py::arg("library"),
      "Loads a plug-in library as the host shell's `load` does and runs its registrars, so\n"
      "that the services it publishes are served from this process. A name without '/' is\n"
      "looked for beside the vendral libraries first. Returns the number of registrars run.");

  module.def("_network_enabled", &tarvic::lantra::networkEnabled,
             "Whether this process uses the network, as the library reads LANTRA_NETWORK.");

  module.def("_shutdown", &setShuttingDown,
             "Called at interpreter exit: services answer an error status from then on.");
  // Python runs atexit hooks before it tears the interpreter down, so the flag is up while taking
  // the GIL is still possible. PythonService::request then answers without entering Python.
  py::module_::import("atexit").attr("register")(module.attr("_shutdown"));

  initValues();
  initClient(module);
  initService(module);
}
