/* Probe: long long, which C90 rejects. */
long long probe_long_long(void);
