// One line out of the project's format: clang-format must reject this.
int twice(int value) { return value*2; }
