/* Probe: a C++ style comment, which C90 rejects. */
int probe_line_comment(void); // rejected
