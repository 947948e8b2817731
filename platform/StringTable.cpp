#include "platform/StringTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/StringIds.h"

namespace platform {
namespace {

// One entry in the three languages. The United Kingdom text is given only where it differs from
// the United States one. The English texts, spelling included, are the program's own and stand
// as they are.
struct Entry {
    // The search key. FindEntry stops at the first match, so a second row with the same id would
    // never be used.
    unsigned id;
    // Must not be null: it is the last resort of TextOf, whose result goes straight into
    // std::string or strlen.
    const char* englishUs;
    // Must not be null either, because TextOf returns it without falling back to English.
    const char* spanish;
    // Left out of a row, it stays null and TextOf gives the United States text instead.
    // IDS_ERR_FIND_INIT shows a row that sets it.
    const char* englishUk = nullptr;
};

const Entry kTable[] = {
    {IDS_SHEET_CAPTION, "Kelvandor.", "Kelvandor."},
    {IDS_WELCOME_TITLE, "Wellcome to the Kelvandor", "Bienvenido a Kelvandor"},
    {IDS_PIN_TITLE, "User PIN verification.", "Verificación del PIN de usuario."},
    {IDS_PIN_SUBTITLE, "The PIN allows you to access to all objects stored in the VORK-ZEW card.",
     "El PIN le permite acceder a todos los objetos guardados en la tarjeta VORK-ZEW."},
    {IDS_RESULT_SUBTITLE, "Updating orphan Keys.", "Actualización de claves huérfanas."},
    {IDS_RESULT_TITLE, "OPERATION COMPLETED.", "OPERACIÓN COMPLETADA."},
    {IDS_ERROR_TITLE, "Error during the process.", "Error durante el proceso."},
    {IDS_ERROR_SUBTITLE, "An error has occurred while updating Keys stored in VORK-ZEW card.",
     "Se ha producido un error al actualizar las claves guardadas en la tarjeta VORK-ZEW."},
    {IDS_WELCOME_SUBTITLE, "Orphan Keys updating version.",
     "Versión de actualización de claves huérfanas."},
    {IDS_WELCOME_PURPOSE,
     "This wizard will release the card those key pairs which are not associated with any "
     "certificate.",
     "Este asistente liberará la tarjeta de los pares de claves que no estén asociados a ningún "
     "certificado."},
    {IDS_WELCOME_IRREVERSIBLE,
     "This operation is irreversible. Once deleted orphan keys no longer be possible to recover "
     "them.",
     "Esta operación es irreversible. Una vez borradas, las claves huérfanas no se podrán "
     "recuperar."},
    {IDS_WELCOME_CANCEL_HINT,
     "If you are not sure about this operation, please click Cancel button.",
     "Si no está seguro de esta operación, pulse el botón Cancelar."},
    {IDS_WELCOME_CAPTION, "Deleting keys without associated certificate.",
     "Borrado de claves sin certificado asociado."},
    {IDS_PIN_PROMPT,
     "To delete the keys that are not associated with any certificate, please present the PIN "
     "for VORK-ZEW card.",
     "Para borrar las claves que no están asociadas a ningún certificado, presente el PIN de la "
     "tarjeta VORK-ZEW."},
    {IDS_PIN_LABEL, "Please, insert PIN...", "Por favor, introduzca el PIN..."},
    {IDS_RESULT_HEADING, "Updating operation completed.", "Operación de actualización completada."},
    {IDS_RESULT_EMPTY_LOG, "No Key pair has been deleted.\nDeleted no-FAT keys only.",
     "No se ha borrado ningún par de claves.\nSolo se han borrado claves sin FAT."},
    {IDS_ERR_PIN_INCORRECT, "The PIN entered is incorrect.", "El PIN introducido es incorrecto."},
    {IDS_STATUS_SEARCHING, "Searching for Keys...", "Buscando claves..."},
    {IDS_ERR_LOGIN, "Errors have been found while LOGIN operation.",
     "Se han encontrado errores durante la operación de LOGIN."},
    {IDS_LOG_PRIVATE_FOUND, "PRIVATE Keys found:\t", "Claves PRIVADAS encontradas:\t"},
    {IDS_LOG_KEY, "Key ", "Clave "},
    {IDS_STATUS_OPENING, "Openning session...", "Abriendo sesión..."},
    {IDS_ERR_SLOT_LIST, "Failed on getting list of Slots.\n",
     "Error al obtener la lista de ranuras.\n"},
    {IDS_ERR_TOKEN_INFO, "Failed on getting Token info.\n",
     "Error al obtener la información del token.\n"},
    {IDS_ERR_OPEN_SESSION, "Failed on opening new session.\n",
     "Error al abrir una nueva sesión.\n"},
    {IDS_ERR_FIND_SESSION_INVALID, "Session handle invalid at finding operation.\n",
     "Sesión no válida en la operación de búsqueda.\n"},
    {IDS_ERR_FIND_INIT, "Failed on initializing object search.\n",
     "Error al iniciar la búsqueda de objetos.\n", "Failed on initialize object search.\n"},
    {IDS_ERR_FIND, "Error in finding objects.\n", "Error en la búsqueda de objetos.\n"},
    {IDS_ERR_ATTRIBUTE_LENGTHS, "Failed on getting object attributes.\n",
     "Error al obtener los atributos del objeto.\n"},
    {IDS_ERR_ATTRIBUTE_VALUES, "Unable to read object.\n", "No se puede leer el objeto.\n"},
    {IDS_ERR_FIND_FINAL, "Failed on finishing object finding operation.\n",
     "Error al terminar la operación de búsqueda de objetos.\n"},
    {IDS_STATUS_GETTING_IDS, "Getting identifiers ...", "Obteniendo identificadores ..."},
    {IDS_STATUS_CHECKING_CERTS, "Checking associated certificates ...",
     "Comprobando certificados asociados ..."},
    {IDS_STATUS_DELETING_PRIVATE, "Deleting private keys ...", "Borrando claves privadas ..."},
    {IDS_LOG_DESTROYED, "\nDESTROYED Keys:\n", "\nClaves DESTRUIDAS:\n"},
    {IDS_LOG_PUBLIC_FOUND, "\nPUBLIC Keys found:\t", "\nClaves PÚBLICAS encontradas:\t"},
    {IDS_ERR_PUBLIC_FIND_INIT, "Failed on initializing search public keys.\n",
     "Error al iniciar la búsqueda de claves públicas.\n"},
    {IDS_ERR_PUBLIC_FIND, "Error in public Keys search.\n",
     "Error en la búsqueda de claves públicas.\n"},
    {IDS_ERR_PUBLIC_FIND_FINAL, "Error. Unable to close session.\n",
     "Error. No se puede cerrar la sesión.\n"},
    {IDS_ERR_PUBLIC_PENDING, "An error occurred while deleting keys.\n",
     "Se ha producido un error al borrar las claves.\n"},
    {IDS_ERR_END_SESSION, "Failed on closing session and PKCS#11 library.",
     "Error al cerrar la sesión y la librería PKCS#11."},
    {IDS_STATUS_DELETING_PUBLIC, "Deleting public keys...", "Borrando claves públicas..."},
    {IDS_STATUS_DELETING_NOFAT, "Deleting no-FAT keys...", "Borrando claves sin FAT..."},
    {IDS_ERROR_PAGE_PREFIX, "Calculating validity...", "Calculando validez..."},
    {IDS_ERR_DESTROY, "Failed on destroying objects.\n", "Error al destruir objetos.\n"},
    {IDS_ERROR_BOX_CAPTION, "VORK-ZEW certificates manager: !ERROR!",
     "Gestor de certificados VORK-ZEW: ¡ERROR!"},
    {IDS_ERR_INITIALIZE, "C_Initialize: Error intitializing PKCS#11 library.\n",
     "C_Initialize: Error al inicializar la librería PKCS#11.\n"},
    {IDS_LOG_CERTIFICATES_HIDDEN, "\nNothing deleted: certificate list unreadable.\n",
     "\nNada borrado: lista de certificados ilegible.\n"},
};

// Searches from the top and returns null for an id without a row, which both LoadString bodies
// turn into an empty text. The pointer leads into the constant table and so stays valid while the
// program runs.
const Entry* FindEntry(unsigned id) {
    const auto it = std::find_if(std::begin(kTable), std::end(kTable),
                                 [id](const Entry& e) { return e.id == id; });
    return it == std::end(kTable) ? nullptr : &*it;
}

// Each language has its own case and there is no default, so a compiler that warns about unhandled
// enum values can point here when a language is added. The return after the switch serves United
// States English.
const char* TextOf(const Entry& e, Language language) {
    switch (language) {
        case Language::Spanish:
            return e.spanish;
        case Language::EnglishUnitedKingdom:
            return e.englishUk ? e.englishUk : e.englishUs;
        case Language::EnglishUnitedStates:
            break;
    }
    return e.englishUs;
}

}  // namespace

// Compares only the start of the name, so the region and encoding that follow do not matter:
// "es_MX.UTF-8" is Spanish and "en_GB.UTF-8" is United Kingdom English, while "en_AU.UTF-8"
// matches neither test and falls to United States English. The comparison is case-sensitive.
Language LanguageOfLocale(std::string_view localeName) {
    if (localeName.starts_with("es")) return Language::Spanish;
    if (localeName.starts_with("en_GB")) return Language::EnglishUnitedKingdom;
    return Language::EnglishUnitedStates;
}

Language UserLanguage() {
    // The order of the list is the precedence. The first variable with a value decides alone, even
    // if its locale is none of the known ones: with LC_ALL=C and LANG=es_ES.UTF-8 the result is
    // United States English, and LANG is not looked at.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable that is set but empty counts as unset, so the search goes on to the next one.
        if (value && *value) return LanguageOfLocale(value);
    }
    return Language::EnglishUnitedStates;
}

std::string LoadString(unsigned id, Language language) {
    const Entry* e = FindEntry(id);
    return e ? std::string(TextOf(*e, language)) : std::string();
}

// Asks for the language anew each time, so a change of the environment shows in the next text
// loaded but not in strings already returned.
std::string LoadString(unsigned id) { return LoadString(id, UserLanguage()); }

int LoadString(unsigned id, char* buffer, int bufferSize) {
    // Without room for even the terminator nothing is written, so the caller's buffer keeps its
    // old content. The test also keeps bufferSize - 1 below from going negative and turning into a
    // huge size_t.
    if (!buffer || bufferSize <= 0) return 0;
    const Entry* e = FindEntry(id);
    const char* text = e ? TextOf(*e, UserLanguage()) : "";
    // One byte is kept for the terminator. "Versión" takes 8 bytes, its "ó" being bytes 5 and 6.
    // With a buffer of 7, n starts at 6, which is the second byte of "ó", so the loop below steps
    // back to 5 and the caller gets "Versi". With a buffer of 9, n is 8 and the text is copied
    // whole.
    size_t n = std::min(std::strlen(text), static_cast<size_t>(bufferSize - 1));
    // Never end on half a UTF-8 character: back off over continuation bytes to the start of the
    // character that did not fit.
    if (n < std::strlen(text)) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buffer, text, n);
    // n is at most bufferSize - 1, so the terminator lands inside the buffer even when the text
    // was cut.
    buffer[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace platform
