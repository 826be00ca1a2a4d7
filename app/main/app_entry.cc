extern "C" __attribute__((visibility("default"))) int embedder_app_main() { return 0; }
