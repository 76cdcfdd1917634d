// tintpick-probe: a small host program on the installed reference host.
//
//   tintpick-probe MODULE.so
//
// Loads the module, lists what it registers and the controls it defines,
// renders a 16 x 16 grey frame with every control at its default, and
// prints the centre pixel of the result. Exits 1 with the reason when the
// module does not load, start or render.

#include <HostInterface.h>
#include <refhost/Frame.h>
#include <refhost/Module.h>
#include <refhost/Session.h>

#include <cstdio>
#include <exception>
#include <memory>

int
main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE.so\n", argv[0]);
        return 2;
    }
    try {
        auto module = std::make_shared<const refhost::Module>(argv[1]);
        for (const refhost::Registration& r : module->registrations().entries)
            std::printf("effect %s (entry %s)\n", r.identifierName.c_str(),
                        r.entryPointName.c_str());
        refhost::Session session(module);
        for (const refhost::ParamDefinition& d : *session.definitions())
            std::printf("control %d: %s (%s)\n", d.id, d.name.c_str(), refhost::KindName(d.kind));
        refhost::Frame input(16, 16, refhost::MakePixel(255, 200, 100, 50));
        refhost::Frame output = session.render(input, refhost::ControlValues {});
        Pixel8 p = output.at(8, 8);
        std::printf("centre pixel: alpha %d red %d green %d blue %d\n", p.alpha, p.red, p.green,
                    p.blue);
        session.close();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
}
