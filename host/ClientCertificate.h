// The files of --mqtt-certfile and --mqtt-keyfile, checked before anything starts: the
// client certificate must be readable, and the private key readable by plugin-host but
// by no one else.
#ifndef PLUGIN_HOST_CLIENT_CERTIFICATE_H
#define PLUGIN_HOST_CLIENT_CERTIFICATE_H

#include <string>

// true when certFile is a readable regular file and keyFile a readable regular file that
// others can neither read nor write (a link is judged by its target, the file actually
// read) and that is not an encrypted PEM key; else false with the option, the path and
// the reason in *error.
bool CheckClientCertificate(const std::string& certFile, const std::string& keyFile,
                            std::string* error);

#endif  // PLUGIN_HOST_CLIENT_CERTIFICATE_H
