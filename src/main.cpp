/*
 * Hands the command line to runProgram() and exits with its result.
 */
#include "gui/Program.h"

int main(int argc, char** argv)
{
    return varnhold::runProgram(argc, argv);
}
