// Build number, commit, compiler and target, exposed as plain global variables.
int LLAMA_BUILD_NUMBER = 615;
char const *LLAMA_COMMIT = "7c81f6a";
char const *LLAMA_COMPILER = "cc (Debian 12.2.0-14+deb12u1) 12.2.0";
char const *LLAMA_BUILD_TARGET = "x86_64-linux-gnu";
