# Quillmarsh-Setup.exe: resources, link settings and checks.
