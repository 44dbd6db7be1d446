// A receipt's QR: the DE XML of an accepted document carries it as
// "gCamFuFD"/"dCarQR", added by the service (or, in contingency, by the
// library itself).
#pragma once

#include <string>

class DocumentoXML;

// True when the receipt's DE XML carries a QR text. Otherwise the receipt
// still prints, and the gap is logged at level 0 and raised as an alert
// naming the document, so that a shop sees that a printed receipt cannot
// be checked by its customer.
bool confere_qr_recibo(DocumentoXML* xml, const std::string& idDE);
