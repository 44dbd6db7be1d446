/*
 * Checks that a DE XML holds a non-empty QR text under gCamFuFD/dCarQR. When the text or the XML
 * itself is missing, the gap is logged and raised as an alert, and false is returned.
 */
#include "manager/recibo_qr.h"

#include "core/alertas.h"
#include "core/log.h"
#include "core/xml.h"

bool confere_qr_recibo(DocumentoXML* xml, const std::string& idDE) {
    const char* qr = xml != nullptr ? xml->pegaValor("%s", "//*[local-name()='gCamFuFD']/*[local-name()='dCarQR']")
                                    : nullptr;
    if (qr != nullptr && *qr != '\0') return true;
    const char* documento = idDE.empty() ? "(sem Id)" : idDE.c_str();
    logGlobal().grava(GER, LOG_ERRO, NIVEL_0, "GerenteDocumentos::imprimeRecibo - recibo do DE %s sem QR (dCarQR)",
                      documento);
    alertasGlobais().adiciona(0, "Recibo del documento %s impreso sin codigo QR", documento);
    return false;
}
