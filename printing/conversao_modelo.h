// Rewriting a job's printer commands for the model a printer reported.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The job rewritten for `modelo` ("_i9", "_TM-T20X", "_TM-T88VII",
// "_MP-4200 TH"); any other model gets an unchanged copy. Never reads
// past the end of the job.
std::vector<unsigned char> converteDadosConformeModeloImpressora(const unsigned char* dados, std::size_t tamanho,
                                                                 std::string_view modelo);
