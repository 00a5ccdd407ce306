// A command library that lacks aa_getBuf_recv.
extern "C" __attribute__((visibility("default"))) int aa_main(int, char**) { return 0; }
