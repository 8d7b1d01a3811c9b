/* Probe: a comma after the last enumerator, which C90 rejects. */
enum probe_enum_trailing_comma { PROBE_FIRST, PROBE_SECOND, };
