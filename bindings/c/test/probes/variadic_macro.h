/* Probe: a variadic macro, which C90 rejects. */
int probe_variadic_macro(int first, int second);
#define PROBE_VARIADIC_MACRO(...) probe_variadic_macro(__VA_ARGS__)
