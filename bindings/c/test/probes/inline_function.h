/* Probe: inline, which is no keyword in C90. */
inline int probe_inline_function(void) { return 0; }
