// VENDRAL_API marks what libvendral.so exports: the public classes, the debug level, the shell
// call functions and the registrar symbols. Everything else stays inside the library.
#ifndef PV_VENDRALEXPORT_H
#define PV_VENDRALEXPORT_H

#define VENDRAL_API __attribute__((visibility("default")))

#endif  // PV_VENDRALEXPORT_H
