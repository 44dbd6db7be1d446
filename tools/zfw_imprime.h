// "zfw imprime": prints a finished DE's receipt on a printer given by a
// printer configuration string.
#pragma once

int comando_imprime(int argc, char** argv);
