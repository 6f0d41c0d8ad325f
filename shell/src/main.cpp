#include "shell.hpp"

int main() { kestro::run(); }
