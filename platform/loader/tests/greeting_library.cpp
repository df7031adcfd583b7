// A small library for the loader's tests; each build of it answers with its own number.
extern "C" int Greeting() { return KAVU_GREETING; }
