/*
 * The program entry point; desktop_main's result becomes the exit status.
 */
#include "desktop.h"

int main(int argc, char** argv) { return orvo::desktop::desktop_main(argc, argv); }
