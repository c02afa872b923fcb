// Shared by the parts of the extension module _vendral: the value mapping between Python
// objects and structured data, the module's exception classes, and the set-up functions of
// the client and service halves.
// Ownership: the exception classes and the cached numpy objects are created once at import
// and never released, so that nothing Python-owned is freed after the interpreter stopped.
// Threads: everything here needs the GIL, except shuttingDown().
#ifndef VENDRAL_VENDRALPY_H
#define VENDRAL_VENDRALPY_H

#include <pybind11/pybind11.h>

#include <string>

#include "morvel/pvData.h"

namespace vendralpy {

namespace py = pybind11;

// The module's exception classes, made by makeExceptions at import.
struct Exceptions {
  py::object error;           // vendral.Error, base of all below
  py::object serviceError;    // the service answered an error status
  py::object notFound;        // no server has the channel
  py::object timeout;         // also a TimeoutError
  py::object connectionLost;  // the road to the server broke
  py::object requestNotSent;  // this process refused to send the request
};
const Exceptions& exceptions();
void makeExceptions(py::module_& module);
// Sets a Python exception of the given class and throws so that pybind11 passes it on.
[[noreturn]] void raise(const py::object& type, const std::string& message);

// A dict (names to values, nested dicts for structures) as a new top-level structure.
// Throws TypeError, OverflowError or ValueError naming the field that does not fit.
tarvic::morvel::PVStructurePtr fromPython(py::handle value);
// A structure as a dict; null gives None. Numeric arrays become numpy arrays that keep the
// structure's own storage alive instead of copying it.
py::object toPython(const tarvic::morvel::PVStructurePtr& structure);

// True once the interpreter has begun to shut down: from then on no library thread may
// take the GIL. Set by an exit hook that the module registers with Python's atexit.
bool shuttingDown();
void setShuttingDown();

// Imports numpy, so that the first call does not pay for it (or meet Ctrl-C inside it).
void initValues();
void initClient(py::module_& module);
void initService(py::module_& module);

}  // namespace vendralpy

#endif  // VENDRAL_VENDRALPY_H
