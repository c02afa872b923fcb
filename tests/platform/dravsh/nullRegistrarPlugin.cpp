// A plug-in for the loader tests whose only registrar symbol is there but holds a null
// pointer: the loader calls nothing and says why.
extern "C" {
__attribute__((visibility("default"))) void (*pvar_func_nullRegistrarRegister)(void) = nullptr;
}
