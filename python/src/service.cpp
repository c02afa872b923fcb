// Serving from Python: publish makes a ServiceChannelRPC whose service calls a Python
// function with the GIL taken and answers through requestDone; serve starts the "pvService"
// server as the shell's startPVServiceChannel does.
// The published services and their handles are never freed: the platform keeps records until
// the process ends, and their Python functions must not be released after the interpreter
// stopped. Publishing a name again swaps the function of the service already there.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lantra/network.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "vendralpy.h"

namespace vendralpy {

using namespace tarvic;
using morvel::PVStructurePtr;
using morvel::Status;

namespace {

// "ValueError: text", or the type name alone when the text is empty.
std::string describe(py::error_already_set& error) {
  std::string text = py::str(error.type().attr("__name__"));
  std::string value = error.value() ? std::string(py::str(error.value())) : std::string();
  if (!value.empty())
    text += ": " + value;
  return text;
}

class PythonService : public vendral::ServiceRPC {
 public:
  PythonService(std::string name, py::object function)
      : name(std::move(name)), function(std::move(function)) {}

  void destroy() override {}

  // Runs on a server thread with the request object's lock held.
  void request(const lantra::ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    if (shuttingDown()) {
      requester->requestDone(Status::error(name + ": the Python interpreter is stopping"), nullptr);
      return;
    }
    Status status = Status::Ok;
    PVStructurePtr response;
    {
      py::gil_scoped_acquire gil;
      // A server thread keeps its Python thread state, instead of making one per request.
      static thread_local bool keptThreadState = false;
      if (!keptThreadState) {
        gil.inc_ref();
        keptThreadState = true;
      }
      try {
        py::object answer = function(argument ? toPython(argument) : py::dict());
        if (!answer.is_none()) {
          if (!PyDict_Check(answer.ptr()))
            status =
                Status::error(name + ": the service answered " +
                              std::string(py::str(py::type::handle_of(answer).attr("__name__"))) +
                              ", not a dict or None");
          else
            response = fromPython(answer);
        }
      } catch (py::error_already_set& error) {
        status = Status::error(describe(error));
        // Ctrl-C while the function ran on the caller's own thread: the caller is to see
        // it too, so the interrupt is raised again for the thread that handles signals.
        if (error.matches(PyExc_KeyboardInterrupt))
          PyErr_SetInterrupt();
      } catch (const std::exception& error) {
        status = Status::error(error.what());
      }
    }
    requester->requestDone(status, response);
  }

  // Called with the GIL held.
  void setFunction(py::object replacement) { function = std::move(replacement); }

 private:
  const std::string name;
  py::object function;  // touched only with the GIL held
};

struct Published {
  std::map<std::string, std::shared_ptr<PythonService>> services;
  std::vector<vendral::ServiceChannelRPCPtr> handles;
};

// Guarded by the GIL.
Published& published() {
  static Published* all = new Published;
  return *all;
}

void publish(const std::string& name, py::object function) {
  if (!PyCallable_Check(function.ptr()))
    raise(py::reinterpret_borrow<py::object>(PyExc_TypeError),
          "publish needs a callable, not " +
              std::string(py::str(py::type::handle_of(function).attr("__name__"))));
  Published& all = published();
  auto found = all.services.find(name);
  if (found != all.services.end()) {
    found->second->setFunction(std::move(function));
    return;
  }
  auto service = std::make_shared<PythonService>(name, std::move(function));
  vendral::ServiceChannelRPCPtr handle;
  {
    py::gil_scoped_release released;
    handle = std::make_shared<vendral::ServiceChannelRPC>(name, service);
  }
  all.services.emplace(name, service);
  all.handles.push_back(handle);
}

void serve() {
  py::gil_scoped_release released;
  vendral::PVServiceChannelCTXPtr ctx = vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  ctx->getPVServiceProviderFactory()->registerSelf();
}

void stop() {
  py::gil_scoped_release released;
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX()
      ->getPVServiceProviderFactory()
      ->unregisterSelf();
}

py::object listenAddress(double timeOut) {
  lantra::ListenAddress address;
  {
    py::gil_scoped_release released;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeOut > 0 ? timeOut : 0));
    for (;;) {
      address = lantra::getListenAddress();
      if (address.port != 0 || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (address.port == 0)
    return py::none();
  return py::make_tuple(address.address, address.port);
}

}  // namespace

void initService(py::module_& module) {
  module.def("publish", &publish, py::arg("name"), py::arg("function"),
             "Publishes function under the channel name; see vendral.publish.");
  module.def("serve", &serve, "Starts the server of published services; see vendral.serve.");
  module.def("stop", &stop,
             "Withdraws the published services from clients that search for them; open\n"
             "connections keep working, and serve() offers them again.");
  module.def("listen_address", &listenAddress, py::arg("timeout") = 0.0,
             "The (address, port) on which this process serves other processes, waiting up to\n"
             "timeout seconds for it; None while it does not listen.");
}

}  // namespace vendralpy
