// Forward declarations of the structured-data classes and their shared-pointer names, for
// headers that pass data around without looking inside it. pvData.h defines them.
#ifndef MORVEL_PVDATAFWD_H
#define MORVEL_PVDATAFWD_H

#include <memory>

namespace tarvic {
namespace morvel {

class Field;
class Structure;
class PVField;
class PVArray;
class PVStructure;
class BitSet;

typedef std::shared_ptr<const Field> FieldConstPtr;
typedef std::shared_ptr<const Structure> StructureConstPtr;
typedef std::shared_ptr<PVField> PVFieldPtr;
typedef std::shared_ptr<PVArray> PVArrayPtr;
typedef std::shared_ptr<PVStructure> PVStructurePtr;
typedef std::shared_ptr<BitSet> BitSetPtr;

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_PVDATAFWD_H
