#pragma once

namespace ferramenta {

// zfw servicio-local [--port N] [--certificados DIR]
int comando_servico_local(int argc, char** argv);

}  // namespace ferramenta
