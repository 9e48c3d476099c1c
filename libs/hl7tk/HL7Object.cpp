/*
 * Every object answers the same static EC_Normal condition, stored once.
 */
#include "hl7tk/HL7Object.h"

const OFCondition& HL7Object::getStatus() const {
    static const OFCondition normal(EC_Normal);
    return normal;
}
