# Every extension module of the package, one line each.
quorvel_module(quorvel.fields.card)
quorvel_module(quorvel.fields.containers.box)
